"""Makes a Wine prefix trust a CA, the way a Windows machine trusts one: the certificate goes
into the machine's root store, HKLM\\Software\\Microsoft\\SystemCertificates\\ROOT.

crypt32 keeps a registry store as one subkey per certificate under "Certificates", named by
the certificate's SHA-1 thumbprint in upper-case hexadecimal (a subkey whose name differs
from the thumbprint of its content is ignored), with the REG_BINARY value "Blob": the
serialized certificate, a sequence of property elements, each a little-endian header
(property id, 1, length) followed by its data. The certificate itself is property 32
(CERT_CERT_PROP_ID) holding the DER encoding; no other property is needed.

    trust_ca_in_wine_prefix(prefix, pki.ca_pem)

The import is done with the prefix's own "reg import" (the 64-bit registry view, which a
64-bit corvel.exe reads), so it creates the prefix first if it does not exist yet.
"""
import os
import pathlib
import struct
import subprocess
import tempfile

from certs import certificate_der, sha1_thumbprint

CERT_CERT_PROP_ID = 32
ROOT_KEY = r"HKEY_LOCAL_MACHINE\Software\Microsoft\SystemCertificates\ROOT\Certificates"


def serialized_certificate(der):
    """The "Blob" value of a registry certificate store entry for one certificate."""
    return struct.pack("<III", CERT_CERT_PROP_ID, 1, len(der)) + der


def _reg_hex(data, first_line_used):
    """Bytes as a .reg "hex:" value, wrapped with backslash continuations."""
    pairs = [f"{b:02x}" for b in data]
    lines, line, width = [], [], first_line_used
    for p in pairs:
        if line and width + 3 > 76:
            lines.append(",".join(line) + ",\\")
            line, width = [], 2
        line.append(p)
        width += 3
    lines.append(",".join(line))
    return "\n  ".join(lines)


def root_store_reg(der):
    """A REGEDIT4 file that adds the certificate to the machine's root store."""
    thumbprint = sha1_thumbprint(der)
    prefix = '"Blob"=hex:'
    return (
        "REGEDIT4\n\n"
        f"[{ROOT_KEY}\\{thumbprint}]\n"
        f"{prefix}{_reg_hex(serialized_certificate(der), len(prefix))}\n"
    )


def wine_env(prefix, base=None):
    env = dict(os.environ if base is None else base)
    env["WINEPREFIX"] = str(prefix)
    env.setdefault("WINEDEBUG", "-all")
    env.setdefault("WINEDLLOVERRIDES", "mscoree,mshtml=")
    return env


def _run(args, env, timeout):
    proc = subprocess.run(args, env=env, stdin=subprocess.DEVNULL, capture_output=True,
                          timeout=timeout)
    return proc.returncode, proc.stdout.decode(errors="replace") + proc.stderr.decode(errors="replace")


def trust_ca_in_wine_prefix(prefix, ca_pem_path, wine="wine", env=None, timeout=300):
    """Installs the CA of ca_pem_path in the Wine prefix's machine root store and checks
    that the entry is there. Returns the certificate's thumbprint; raises RuntimeError
    when the import or the check fails."""
    der = certificate_der(ca_pem_path)
    thumbprint = sha1_thumbprint(der)
    run_env = wine_env(prefix, env)
    with tempfile.TemporaryDirectory(prefix="corvel-trust-") as tmp:
        reg_file = pathlib.Path(tmp) / "root.reg"
        reg_file.write_text(root_store_reg(der), encoding="ascii")
        # Wine maps the Unix path through its Z: drive.
        code, out = _run([wine, "reg", "import", "Z:" + str(reg_file).replace("/", "\\")],
                         run_env, timeout)
        if code != 0:
            raise RuntimeError(f"wine reg import failed with exit code {code}: {out.strip()}")
    code, out = _run([wine, "reg", "query", f"{ROOT_KEY}\\{thumbprint}", "/v", "Blob"],
                     run_env, timeout)
    if code != 0 or "Blob" not in out:
        raise RuntimeError(f"the CA {thumbprint} is not in the prefix's root store: {out.strip()}")
    return thumbprint
