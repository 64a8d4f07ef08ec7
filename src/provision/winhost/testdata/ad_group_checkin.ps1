$ErrorActionPreference = 'Continue'
$Env:ADPS_LoadDefaultDrive = 0
Import-Module ActiveDirectory
$kpzIn = @($input)
$kpzTransportPassword = [System.Text.Encoding]::UTF8.GetString([System.Convert]::FromBase64String($kpzIn[0]))
$cred = New-Object System.Management.Automation.PSCredential('CORP\kpz-svc', (ConvertTo-SecureString $kpzTransportPassword -AsPlainText -Force))
$srv = @{ Credential = $cred; Server = 'dc1.corp.example' }
$filter = '(userPrincipalName=alice.smith@example.com)'
$users = @(Get-ADUser -LDAPFilter $filter -Properties memberOf @srv -ErrorAction SilentlyContinue)
if ($users.Count -eq 0) { exit 0 }
if ($users.Count -gt 1) { Write-Error ([string]$users.Count + ' Active Directory accounts match ' + $filter + '; no membership was removed'); exit 1 }
$u = $users[0]
$groups = @('RDP Users', 'Ops')
$failed = @()
foreach ($name in $groups) {
  try {
    $g = Get-ADGroup -Identity $name @srv -ErrorAction Stop
    if ($u.memberOf -contains $g.DistinguishedName) { Remove-ADGroupMember -Identity $g -Members $u -Confirm:$false @srv -ErrorAction Stop }
  } catch {
    $failed += ($name + ': ' + $_.Exception.Message)
  }
}
if ($failed.Count -gt 0) { Write-Error ($failed -join '; '); exit 1 }
