$ErrorActionPreference = 'Stop'
Import-Module WebAdministration
$site = 'Default Web Site'
if (-not (Test-Path -LiteralPath ('IIS:\Sites\' + $site))) { throw ('IIS site not found: ' + $site) }
$ssl = @{}
try {
  foreach ($e in Get-ChildItem IIS:\SslBindings) {
    if ($e.Host) { $k = [string]$e.Host + ':' + [string]$e.Port } else { $k = [string]$e.IPAddress + ':' + [string]$e.Port }
    $ssl[$k.ToLowerInvariant()] = $e
  }
} catch { }
foreach ($b in Get-WebBinding -Name $site -Protocol https) {
  $info = [string]$b.bindingInformation
  $flags = [int]$b.sslFlags
  $parts = $info.Split(':')
  $hostName = $parts[-1]
  $port = ''
  $addr = ''
  if ($parts.Length -ge 2) { $port = $parts[-2] }
  if ($parts.Length -ge 3) { $addr = $parts[0..($parts.Length - 3)] -join ':' }
  $addr = $addr.Replace('[', '').Replace(']', '')
  if ($addr -eq '*' -or $addr -eq '') { $addr = '0.0.0.0' }
  if ($flags -band 1) { $key = $hostName + ':' + $port } else { $key = $addr + ':' + $port }
  $thumb = ''
  $store = ''
  $entry = $ssl[$key.ToLowerInvariant()]
  if ($entry) { $thumb = [string]$entry.Thumbprint; $store = [string]$entry.Store }
  if (-not $thumb -and $b.certificateHash) { $thumb = [string]$b.certificateHash; $store = [string]$b.certificateStoreName }
  $names = ''
  if ($thumb) {
    if (-not $store) { $store = 'My' }
    $cert = Get-Item -LiteralPath ('Cert:\LocalMachine\' + $store + '\' + $thumb) -ErrorAction SilentlyContinue
    if ($cert) { $names = @($cert.DnsNameList | ForEach-Object { $_.Unicode }) -join ',' }
  }
  Write-Output ("QUORVANE-IIS-BINDING`t" + $info + "`t" + $flags + "`t" + $thumb.ToUpperInvariant() + "`t" + $store + "`t" + $names)
}
