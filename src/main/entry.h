#pragma once

namespace lumaport::run {

// The whole run: parses the command line and performs one of the four kinds
// of run (version, check, clean, migration). Gives the exit status.
int entry(int argc, char** argv);

}  // namespace lumaport::run
