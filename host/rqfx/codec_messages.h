// What the codec libraries say about a file, kept for our own message instead of
// printed on stderr.
//
// libpng prints its errors and warnings on stderr when the code that makes a
// png_struct hands it no handlers of its own, or hands it one that only records the message and
// returns (the image library's does), after which libpng's default handler prints.  So every
// handler goes through here: png_create_read_struct, png_create_write_struct and png_set_error_fn
// are defined in rqfx itself, which the dynamic linker prefers to libpng's for every caller (as it
// does for malloc), and pass libpng's own functions handlers that keep the message for the calling
// thread, call the caller's handler, and end the call as libpng's default handler would (a longjmp
// to the caller's recovery point) without printing.  Warnings (a known-bad sRGB profile, ...) fail
// nothing; with no handler of the caller's they are dropped.
//
// Nothing touches the process's stderr, so frames read and written on many
// threads at once need no lock, and what other threads print is never lost.  The
// other codecs need nothing of the kind: the image library installs libtiff's
// and libjpeg's handlers itself, and OpenEXR reports by exceptions.
#pragma once

#include <string>

namespace rqfx {

// The last codec error on this thread since the last call, cleared ("" when none).
std::string TakeCodecError();

// Whether a png_struct has been made through here (for tests: the dynamic linker
// picked our definitions).
bool CodecMessagesCaptured();

}  // namespace rqfx
