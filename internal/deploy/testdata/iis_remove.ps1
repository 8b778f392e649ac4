$ErrorActionPreference = 'Stop'
Import-Module WebAdministration
$site = 'Default Web Site'
$info = '*:443:shop.example.com'
$found = @(Get-WebBinding -Name $site -Protocol https | Where-Object { $_.bindingInformation -eq $info })
if ($found.Count -ne 1) { throw ('IIS binding ' + $info + ' not found on site ' + $site) }
$b = $found[0]
try { $b.RemoveSslCertificate() } catch { }
$b | Remove-WebBinding
