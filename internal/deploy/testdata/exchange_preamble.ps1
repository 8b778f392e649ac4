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
