$ErrorActionPreference = 'Continue'
$name = 'alicesmith'
$existing = Get-LocalUser -Name $name -ErrorAction SilentlyContinue
if (-not $existing) { exit 0 }
if ($existing.SID.Value -match '-(500|501|503|504)$' -or $existing.Description -ne 'Provisioned by tolmere-quarnel') { Write-Error ('refusing to change ' + $name + ': kpz did not create it'); exit 1 }
Disable-LocalUser -Name $name -ErrorAction SilentlyContinue
Remove-LocalGroupMember -Group 'Remote Desktop Users' -Member $name -ErrorAction SilentlyContinue
Remove-LocalGroupMember -Group 'Ops' -Member $name -ErrorAction SilentlyContinue
Remove-LocalUser -Name $name
