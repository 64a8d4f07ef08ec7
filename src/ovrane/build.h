// Filling a checkout request from the provisioned credential and the
// checkout options, and reading an auditor's scope from the parameters.
#pragma once

#include <optional>

#include "base/error.h"
#include "config/params.h"
#include "ovrane/request.h"
#include "provision/credential.h"

namespace kpz::ovrane {

// The request for a checkout of credential with options. A session
// credential (one with a role) gives a request without protocol or target.
// Failures are plain errors.
base::Result<CheckoutRequest> BuildRequest(const provision::Credential* credential,
                                           const CheckoutOptions& options);

// The audit scope the audit_* parameters describe, or none. When one of the
// seven lists is set, the unset ones become "*". A malformed
// audit_live_view is recorded in reader.
std::optional<AuditScope> ParseAuditScope(const config::Params& params, config::Reader& reader);

}  // namespace kpz::ovrane
