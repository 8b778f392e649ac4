$ErrorActionPreference = 'Stop'
Import-Module WebAdministration
$site = 'Default Web Site'
$ip = '*'
$hostName = 'shop.example.com'
New-WebBinding -Name $site -Protocol https -IPAddress $ip -Port 443 -HostHeader $hostName -SslFlags 1 | Out-Null
