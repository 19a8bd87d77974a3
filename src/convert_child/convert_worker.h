#pragma once
// The conversion child's side: started by the application as `<exe> --convert-worker ...`, it bounds
// itself before it reads a byte of the checkpoint, converts, and reports on standard output. It ends
// at once when its standard input ends, so it never outlives the application.

namespace sonvera::convert_child {

int run_convert_worker(int argc, char ** argv);

} // namespace sonvera::convert_child
