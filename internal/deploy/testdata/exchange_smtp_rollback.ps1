$ErrorActionPreference = 'Stop'
if (-not (Get-Command Set-ReceiveConnector -ErrorAction SilentlyContinue)) { Add-PSSnapin Microsoft.Exchange.Management.PowerShell.SnapIn }
Set-ReceiveConnector -Identity 'EX1\Default Frontend EX1' -TlsCertificateName '<I>CN=R3, O=Let''s Encrypt<S>CN=mail.example.com'
Set-ReceiveConnector -Identity 'EX1\Client Frontend EX1' -TlsCertificateName $null
Restart-Service MSExchangeFrontEndTransport
