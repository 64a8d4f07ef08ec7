#include "cmd/kpz/register.h"

#include "provision/directory/methods.h"
#include "provision/httpproxy/capture_scope.h"
#include "provision/k8s/serviceaccount_token.h"
#include "provision/netconf/register.h"
#include "provision/nosqldb/methods.h"
#include "provision/ovranesession/session.h"
#include "provision/registry.h"
#include "provision/sqldb/methods.h"
#include "provision/ssh/methods.h"
#include "provision/telnet/register.h"
#include "provision/vnc/rotate_password.h"
#include "provision/winhost/ad.h"
#include "provision/winhost/local_account.h"

namespace kpz::cmd {

void RegisterProvisioners() {
  provision::Registry& r = provision::Default();
  provision::ovranesession::Register(r);
  provision::httpproxy::Register(r);
  provision::ssh::Register(r);
  provision::telnet::Register(r);
  provision::netconf::Register(r);
  provision::vnc::Register(r);
  provision::winhost::RegisterAD(r);
  provision::winhost::RegisterLocalAccounts(r);
  provision::nosqldb::Register(r);
  provision::k8s::Register(r);
  provision::directory::Register(r);
  provision::sqldb::Register(r);
}

}  // namespace kpz::cmd
