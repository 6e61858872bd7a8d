#pragma once

namespace ulvexocr {

// The command `ulvexocr [options] FILE...`: recognises each file and prints
// its lines to standard output, reasons for failures to standard error.
// Returns the exit status: 0 when every file succeeded, 1 when any failed or
// standard output could not be written (which ends the run), 2 for a usage
// error.
int RunCommandLine(int argc, char** argv);

}  // namespace ulvexocr
