#include "transport/sql_conn.h"

namespace kpz::transport::sqldrv {

base::Result<std::unique_ptr<Conn>> DialODBCEngine(const base::Context&, const Settings&) {
  return base::Fail(NewOpenError(base::NewError("the ODBC driver is not built yet")));
}

}  // namespace kpz::transport::sqldrv
