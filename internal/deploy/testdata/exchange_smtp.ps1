$ErrorActionPreference = 'Stop'
if (-not (Get-Command Import-ExchangeCertificate -ErrorAction SilentlyContinue)) {
  try { Add-PSSnapin Microsoft.Exchange.Management.PowerShell.SnapIn }
  catch { throw 'Exchange cmdlets are not available: run this deployment on an agent installed on the Exchange server.' }
}
$server = $env:COMPUTERNAME
function InternalTls {
  $t = ''
  try { $t = [string](Get-TransportService -Identity $server).InternalTransportCertificateThumbprint } catch { }
  if (-not $t) {
    try {
      $bytes = (Get-ExchangeServer -Identity $server).InternalTransportCertificate
      if ($bytes) { $t = [System.Security.Cryptography.X509Certificates.X509Certificate2]::new([byte[]]$bytes).Thumbprint }
    } catch { }
  }
  if ($t) { return $t.ToUpperInvariant() }
  return ''
}
function KeepInternalTls($before) {
  $now = InternalTls
  if ($before -and $now -ne $before) {
    Enable-ExchangeCertificate -Server $server -Thumbprint $before -Services SMTP -Force
    throw ('the internal transport certificate changed from ' + $before + ' to ' + $now + '; ' + $before + ' is set again')
  }
  Write-Output ("QUORVANE-INTERNAL-TLS`t" + $before)
}
$thumb = 'AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA'
$internal = InternalTls
$c = Get-ExchangeCertificate -Server $server -Thumbprint $thumb
$tls = '<I>' + $c.Issuer + '<S>' + $c.Subject
try {
  $cert = Get-Item -LiteralPath ('Cert:\LocalMachine\My\' + $thumb)
  $key = [System.Security.Cryptography.X509Certificates.RSACertificateExtensions]::GetRSAPrivateKey($cert)
  if ($key -is [System.Security.Cryptography.RSACng]) {
    $file = Join-Path $env:ProgramData ('Microsoft\Crypto\Keys\' + $key.Key.UniqueName)
  } else {
    $file = Join-Path $env:ProgramData ('Microsoft\Crypto\RSA\MachineKeys\' + $cert.PrivateKey.CspKeyContainerInfo.UniqueKeyContainerName)
  }
  $acl = Get-Acl -LiteralPath $file
  $sid = New-Object System.Security.Principal.SecurityIdentifier('S-1-5-20')
  $acl.AddAccessRule((New-Object System.Security.AccessControl.FileSystemAccessRule($sid, 'Read', 'Allow')))
  Set-Acl -LiteralPath $file -AclObject $acl
} catch {
  Write-Output ('key access for NETWORK SERVICE not set: ' + $_.Exception.Message)
}
$connectors = @(Get-ReceiveConnector -Server $server | Where-Object {
  $rc = $_
  $open = @($rc.RemoteIPRanges | ForEach-Object { ([string]$_).ToLowerInvariant() } | Where-Object { $_ -eq '0.0.0.0-255.255.255.255' -or $_ -eq '::-ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff' })
  [string]$rc.TransportRole -eq 'FrontendTransport' -and @($rc.Bindings | Where-Object { $_.Port -eq 25 }).Count -gt 0 -and $open.Count -gt 0
})
if ($connectors.Count -eq 0) { throw 'no front end receive connector takes mail from the Internet on port 25' }
foreach ($rc in $connectors) {
  Write-Output ("QUORVANE-RECEIVE-CONNECTOR`t" + [string]$rc.Identity + "`t" + [string]$rc.TlsCertificateName)
  if ([string]$rc.TlsCertificateName -ne $tls) { Set-ReceiveConnector -Identity $rc.Identity -TlsCertificateName $tls }
}
Restart-Service MSExchangeFrontEndTransport
KeepInternalTls $internal
Write-Output 'smtp done'
