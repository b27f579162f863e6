// Start-up of a run that uses the configuration.
#pragma once

#include <string>

#include "base/error.h"
#include "base/text.h"
#include "config/tree.h"

namespace lumaport::run {

// The path the program was started by (argv[0]); gCurDir is taken from it.
// Without one, or with a bare name found through PATH, the running
// executable's own path is used.
void setProgramPath(std::string path);
// The absolute directory of the program as start-up takes it into gCurDir.
std::string programDirectory();

// Opens the log (filling in the default path), moves to the program's
// directory, loads, echoes and validates both files, and sets the
// process-wide values. Ends the run with code 1 on failure.
void initClient(std::string& logFileName);
void setFileSystemSize();
// gAPIConfig from the loaded user.json; the proxy flags from the loaded
// client.json's mode.
void setAPIConfig();
void setProxyFlags();

// Validation of the loaded user.json / client.json: none when valid, else
// the error naming the bad key. A member of the wrong type ends the run with
// code 1.
Status validateUserConfig();
Status validateClientConfig();

// The form in which a secret appears in the log echo of the files.
using ::lumaport::maskSecret;
// The echo of a file: sorted keys, one blank after each colon, one line.
std::string encodeEcho(const config::Tree& tree);

}  // namespace lumaport::run
