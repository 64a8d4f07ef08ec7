$ErrorActionPreference = 'Continue'
$Env:ADPS_LoadDefaultDrive = 0
Import-Module ActiveDirectory
$kpzIn = @($input)
$kpzTransportPassword = [System.Text.Encoding]::UTF8.GetString([System.Convert]::FromBase64String($kpzIn[0]))
$cred = New-Object System.Management.Automation.PSCredential('CORP\kpz-svc', (ConvertTo-SecureString $kpzTransportPassword -AsPlainText -Force))
$srv = @{ Credential = $cred }
$filter = '(userPrincipalName=alice.smith@example.com)'
$users = @(Get-ADUser -LDAPFilter $filter -Properties Enabled @srv -ErrorAction SilentlyContinue)
if ($users.Count -eq 0) { exit 0 }
if ($users.Count -gt 1) { Write-Error ([string]$users.Count + ' Active Directory accounts match ' + $filter + '; nothing was disabled'); exit 1 }
$u = $users[0]
try {
  if ($u.SamAccountName -eq 'kpz-svc' -or ('' -ne '' -and $u.UserPrincipalName -eq '')) { throw ('refusing to change ' + $u.SamAccountName + ': it is the account kpz authenticates to the directory as') }
  if ($u.Enabled) { Disable-ADAccount -Identity $u -Confirm:$false @srv -ErrorAction Stop }
  $after = Get-ADUser -Identity $u.DistinguishedName -Properties Enabled @srv -ErrorAction Stop
  if ($after.Enabled) { throw ('disabling ' + $u.DistinguishedName + ' did not take') }
} catch {
  Write-Error $_.Exception.Message; exit 1
}
