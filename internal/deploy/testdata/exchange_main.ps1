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
$services = 'IIS,IMAP,POP'
$names = @($env:QUORVANE_EXCHANGE_NAMES -split "`n" | Where-Object { $_ -ne '' })
$wanted = [string]$env:QUORVANE_EXCHANGE_IMAP_POP_NAME
$internal = InternalTls
if (-not (Get-ExchangeCertificate -Server $server -Thumbprint $thumb -ErrorAction SilentlyContinue)) {
  $pw = ConvertTo-SecureString -String $env:QUORVANE_EXCHANGE_PFX_PASSWORD -AsPlainText -Force
  Import-ExchangeCertificate -Server $server -FileData ([System.IO.File]::ReadAllBytes($env:QUORVANE_EXCHANGE_PFX)) -Password $pw | Out-Null
  Write-Output 'imported'
} else {
  Write-Output 'already imported'
}
if ($services -ne '') { Enable-ExchangeCertificate -Server $server -Thumbprint $thumb -Services $services -Force }
function Covered($name) {
  foreach ($n in $names) { if ($name -like $n) { return $true } }
  return $false
}
foreach ($kind in @('Imap', 'Pop')) {
  if (($services -split ',') -notcontains $kind.ToUpperInvariant()) { continue }
  $current = [string](& "Get-${kind}Settings" -Server $server).X509CertificateName
  $name = ''
  if ($wanted) { $name = $wanted }
  elseif ($current -and (Covered $current)) { $name = $current }
  else { $name = @($names | Where-Object { -not $_.StartsWith('*') })[0] }
  if (-not $name) { throw ('No name for ' + $kind + ': the certificate has only wildcard names; set imap_pop_name to a host name it covers (for example mail.example.com)') }
  if ($name -ne $current) {
    & "Set-${kind}Settings" -Server $server -X509CertificateName $name
    Write-Output ($kind + ' name: ' + $name)
  }
  if ($kind -eq 'Imap') { $svc = @('MSExchangeIMAP4', 'MSExchangeIMAP4BE') } else { $svc = @('MSExchangePOP3', 'MSExchangePOP3BE') }
  foreach ($s in $svc) {
    $running = Get-Service -Name $s -ErrorAction SilentlyContinue
    if ($running -and $running.Status -eq 'Running') { Restart-Service -Name $s }
  }
}
KeepInternalTls $internal
Write-Output 'done'
