// Start-up of a run that uses the configuration.
#pragma once

#include <string>

namespace lumaport::run {

// Opens the log (filling in the default path), moves to the program's
// directory, loads, echoes and validates both files, and sets the
// process-wide values. Ends the run with code 1 on failure.
void initClient(std::string& logFileName);
void setFileSystemSize();

}  // namespace lumaport::run
