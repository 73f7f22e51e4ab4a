"""Throwaway certificate authorities for the test peers.

make_pki(directory) writes two independent CAs, each with a server certificate for
127.0.0.1 and localhost:

    directory/ca.pem, server.pem, server.key                the CA the agent is told to trust
    directory/untrusted/ca.pem, server.pem, server.key      a CA nobody trusts

A peer started with the untrusted set presents a certificate the agent must refuse.
"""
import datetime
import hashlib
import ipaddress
import os
import pathlib
import ssl
from dataclasses import dataclass

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

SERVER_ADDRESSES = ("127.0.0.1",)
# The address is listed as a DNS name too: Wine's SSL policy check (crypt32, Wine 8) matches
# the server name only against dNSName entries, so WinHTTP under Wine refuses a certificate
# that has the address only as an iPAddress entry. OpenSSL and Windows match an address
# against the iPAddress entry and ignore this one.
SERVER_NAMES = ("localhost",) + SERVER_ADDRESSES


@dataclass(frozen=True)
class CertSet:
    """A CA and the server certificate it issued, as files."""

    ca_pem: pathlib.Path
    server_pem: pathlib.Path
    server_key: pathlib.Path

    def server_context(self):
        """A TLS server context presenting this set's server certificate."""
        ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        ctx.load_cert_chain(str(self.server_pem), str(self.server_key))
        return ctx

    def client_context(self):
        """A TLS client context that trusts only this set's CA."""
        return ssl.create_default_context(cafile=str(self.ca_pem))


@dataclass(frozen=True)
class Pki:
    directory: pathlib.Path
    trusted: CertSet
    untrusted: CertSet

    @property
    def ca_pem(self):
        return self.trusted.ca_pem

    @property
    def server_pem(self):
        return self.trusted.server_pem

    @property
    def server_key(self):
        return self.trusted.server_key

    def agent_env(self):
        """Environment for a Linux agent so that OpenSSL trusts the test CA."""
        return {"SSL_CERT_FILE": str(self.trusted.ca_pem)}


def _name(common_name):
    return x509.Name([
        x509.NameAttribute(NameOID.ORGANIZATION_NAME, "Corvel test peers"),
        x509.NameAttribute(NameOID.COMMON_NAME, common_name),
    ])


def _new_key():
    # P-256: made in milliseconds, and accepted by OpenSSL and by Wine's schannel and crypt32.
    return ec.generate_private_key(ec.SECP256R1())


def _validity():
    now = datetime.datetime.now(datetime.timezone.utc)
    return now - datetime.timedelta(days=1), now + datetime.timedelta(days=30)


def _make_ca(common_name):
    key = _new_key()
    not_before, not_after = _validity()
    ski = x509.SubjectKeyIdentifier.from_public_key(key.public_key())
    cert = (
        x509.CertificateBuilder()
        .subject_name(_name(common_name))
        .issuer_name(_name(common_name))
        .public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(not_before)
        .not_valid_after(not_after)
        .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
        .add_extension(
            x509.KeyUsage(
                digital_signature=True, content_commitment=False, key_encipherment=False,
                data_encipherment=False, key_agreement=False, key_cert_sign=True,
                crl_sign=True, encipher_only=False, decipher_only=False,
            ),
            critical=True,
        )
        .add_extension(ski, critical=False)
        .sign(key, hashes.SHA256())
    )
    return cert, key


def _make_server(ca_cert, ca_key):
    key = _new_key()
    not_before, not_after = _validity()
    san = [x509.DNSName(n) for n in SERVER_NAMES]
    san += [x509.IPAddress(ipaddress.ip_address(a)) for a in SERVER_ADDRESSES]
    cert = (
        x509.CertificateBuilder()
        .subject_name(_name(SERVER_ADDRESSES[0]))
        .issuer_name(ca_cert.subject)
        .public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(not_before)
        .not_valid_after(not_after)
        .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
        .add_extension(
            x509.KeyUsage(
                digital_signature=True, content_commitment=False, key_encipherment=False,
                data_encipherment=False, key_agreement=False, key_cert_sign=False,
                crl_sign=False, encipher_only=False, decipher_only=False,
            ),
            critical=True,
        )
        .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
        .add_extension(x509.SubjectAlternativeName(san), critical=False)
        .add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()), critical=False)
        .add_extension(
            x509.AuthorityKeyIdentifier.from_issuer_public_key(ca_key.public_key()), critical=False
        )
        .sign(ca_key, hashes.SHA256())
    )
    return cert, key


def _write_set(directory, ca_common_name):
    directory.mkdir(parents=True, exist_ok=True)
    ca_cert, ca_key = _make_ca(ca_common_name)
    server_cert, server_key = _make_server(ca_cert, ca_key)
    paths = CertSet(directory / "ca.pem", directory / "server.pem", directory / "server.key")
    paths.ca_pem.write_bytes(ca_cert.public_bytes(serialization.Encoding.PEM))
    paths.server_pem.write_bytes(server_cert.public_bytes(serialization.Encoding.PEM))
    key_pem = server_key.private_bytes(
        serialization.Encoding.PEM,
        serialization.PrivateFormat.TraditionalOpenSSL,
        serialization.NoEncryption(),
    )
    fd = os.open(paths.server_key, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "wb") as f:
        f.write(key_pem)
    # The CA's private key is not written: nothing else is ever signed with it.
    return paths


def make_pki(directory):
    """Makes a fresh trusted and untrusted CA with their server certificates in directory."""
    directory = pathlib.Path(directory)
    trusted = _write_set(directory, "Corvel test CA")
    untrusted = _write_set(directory / "untrusted", "Corvel untrusted test CA")
    return Pki(directory, trusted, untrusted)


def certificate_der(pem_path):
    """The DER bytes of the first certificate in a PEM file."""
    cert = x509.load_pem_x509_certificate(pathlib.Path(pem_path).read_bytes())
    return cert.public_bytes(serialization.Encoding.DER)


def sha1_thumbprint(der):
    """The certificate's SHA-1 thumbprint in upper-case hexadecimal."""
    return hashlib.sha1(der).hexdigest().upper()
