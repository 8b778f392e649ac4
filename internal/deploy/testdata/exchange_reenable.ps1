$ErrorActionPreference = 'Stop'
$thumb = 'AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA'
if (-not (Get-Command Enable-ExchangeCertificate -ErrorAction SilentlyContinue)) { Add-PSSnapin Microsoft.Exchange.Management.PowerShell.SnapIn }
Enable-ExchangeCertificate -Server $env:COMPUTERNAME -Thumbprint $thumb -Services IIS -Force
