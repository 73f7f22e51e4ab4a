# Ends the isolation: imports the firewall policy saved by the isolation and deletes the
# backup. Without a backup the host is not isolated and the import fails.
param(
	[Parameter(Mandatory = $true)][string]$backupDir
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

$err = Invoke-Netsh advfirewall import $policyBackup
if ($null -ne $err) {
	throw "Error when importing firewall policy from ${policyBackup}: $err"
}

Remove-Item -LiteralPath $policyBackup -ErrorAction Continue -ErrorVariable removeErr
if ($removeErr) {
	throw "Error when deleting $policyBackup after importing firewall policy: $($removeErr[0])"
}
