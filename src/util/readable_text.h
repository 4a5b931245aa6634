// SPDX-License-Identifier: MIT
// Text from a peer made unambiguous for a reader: what the log and notices show.
#pragma once

// Copies text (length bytes) into out, at most capacity bytes with the
// terminator, rewriting what could be misread:
//   a backslash as \\;
//   C0 bytes, 0x7f and every byte that is not part of valid UTF-8 as \xNN;
//   U+0080-U+009F, U+200E, U+200F, U+2028, U+2029, U+202A-U+202E and
//   U+2066-U+2069 as \u{XXXX} (four lowercase hex digits);
// and the rest as it is. Never cuts an escape or a character: stops before the
// first that does not fit. Sets *written to the bytes put in out (without the
// terminator) and returns how many bytes of text it consumed.
int make_readable(const char* text, int length, char* out, int capacity, int* written);
