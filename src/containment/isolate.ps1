# Isolates the host: saves the firewall policy to the backup directory, then allows only DNS,
# DHCP and outbound TCP to the whitelisted hosts and blocks everything else. On any failure
# the saved policy is put back and the backup removed. The backup file marks the host as
# isolated; a second run finds it and fails to export.
param(
	[Parameter(Mandatory = $true)][string]$backupDir,
	[Parameter(Mandatory = $true)][AllowEmptyCollection()][string[]]$whitelist,
	[Parameter(Mandatory = $true)][string]$group,
	[Parameter(Mandatory = $true)][string]$description
)

$ErrorActionPreference = 'Stop'
$policyBackup = $backupDir + '\policy_bak.wfw'
$netsh = Join-Path ([Environment]::SystemDirectory) 'netsh.exe'

# Runs netsh; returns $null when it succeeded, else what it printed (netsh reports its errors
# on standard output).
function Invoke-Netsh {
	$ErrorActionPreference = 'Continue'
	$output = (& $netsh @args 2>&1 | Out-String).Trim()
	if ($LASTEXITCODE -eq 0) {
		return $null
	}
	if (-not $output) {
		$output = "netsh exited with status $LASTEXITCODE"
	}
	return $output
}

$err = Invoke-Netsh advfirewall export $policyBackup
if ($null -ne $err) {
	throw "Error when exporting firewall policy to ${policyBackup}: $err"
}

try {
	$err = Invoke-Netsh advfirewall firewall delete rule name=all
	if ($null -ne $err) {
		throw "Error when deleting firewall rules: $err"
	}

	$rule = @{ Action = 'Allow'; Group = $group; Description = $description }
	New-NetFirewallRule @rule -DisplayName 'AllowDNS' -Direction Outbound -Protocol UDP -RemoteAddress DNS -RemotePort 53 | Out-Null
	New-NetFirewallRule @rule -DisplayName 'AllowDHCP4Broadcast' -Direction Outbound -Protocol UDP -RemoteAddress 255.255.255.255 -LocalPort 68 -RemotePort 67 | Out-Null
	New-NetFirewallRule @rule -DisplayName 'AllowDHCP4' -Direction Outbound -Protocol UDP -RemoteAddress DHCP4 -LocalPort 68 -RemotePort 67 | Out-Null
	New-NetFirewallRule @rule -DisplayName 'AllowDHCP6' -Direction Outbound -Protocol UDP -RemoteAddress DHCP6 -LocalPort 546 -RemotePort 547 | Out-Null
	New-NetFirewallRule @rule -DisplayName 'AllowDHCP4' -Direction Inbound -Protocol UDP -RemoteAddress DHCP4 -LocalPort 68 -RemotePort 67 | Out-Null
	New-NetFirewallRule @rule -DisplayName 'AllowDHCP6' -Direction Inbound -Protocol UDP -RemoteAddress DHCP6 -LocalPort 546 -RemotePort 547 | Out-Null

	foreach ($entry in $whitelist) {
		# "name:port", or an IPv6 address in brackets: "[fd00::1]:8443".
		if ($entry.StartsWith('[')) {
			$hostName, $port = $entry.Substring(1).Split(']', 2)
			if ($port) {
				$port = $port.TrimStart(':')
			}
		}
		else {
			$hostName, $port = $entry.Split(':', 2)
		}
		# An entry without a host or a port names nothing to keep reachable.
		if (-not $hostName -or -not $port) {
			continue
		}
		foreach ($address in [System.Net.Dns]::GetHostAddresses($hostName)) {
			New-NetFirewallRule @rule -DisplayName 'AllowHost' -Direction Outbound -Protocol TCP -RemoteAddress $address.IPAddressToString -RemotePort $port | Out-Null
		}
	}

	# Default actions do nothing on a profile whose firewall is off: every profile is turned
	# on as well. The backup holds each profile's own state for the release.
	Set-NetFirewallProfile -All -Enabled True -DefaultOutboundAction Block -DefaultInboundAction Block
}
catch {
	$originating = $_
	$err = Invoke-Netsh advfirewall import $policyBackup
	if ($null -ne $err) {
		throw "Error when importing firewall policy from ${policyBackup}: ${err}. Originating error: $originating"
	}
	Remove-Item -LiteralPath $policyBackup -ErrorAction Continue -ErrorVariable removeErr
	if ($removeErr) {
		throw "Error when deleting $policyBackup after importing firewall policy: $($removeErr[0]). Originating error: $originating"
	}
	throw $originating
}
