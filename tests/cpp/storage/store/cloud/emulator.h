// Emulators of the cloud services for tests, run on loopback. Each is started on first use in
// a test process (on a free port, with a bounded wait for readiness) and stopped when the
// process exits. A missing emulator is a test failure that names the install step, never a
// silent skip.
#pragma once

#include <string>

#include "core/result.h"

namespace korvel::testing {

enum class EmulatorKind { S3, Gcs, Azure };

// The base URL ("http://127.0.0.1:PORT") of a running emulator, or why it could not start.
Result<std::string, std::string> emulator_url(EmulatorKind kind);

// A fresh key prefix for one test case, so cases never see each other's objects.
std::string fresh_root(const std::string& label);

}  // namespace korvel::testing
