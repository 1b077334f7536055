#pragma once

namespace syncsrv {}  // namespace syncsrv
