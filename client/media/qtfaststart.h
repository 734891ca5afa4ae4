// qtfaststart: rewrites an MP4 (QuickTime / ISO media) file so that its index,
// the "moov" atom, comes before the media data, with every chunk offset
// inside the index moved by the index's size.  A player can then start while
// the file is still being downloaded.
//
// The input is read as a sequence of top-level atoms (32-bit big-endian size
// including the 8-byte header, four-character type; size 1: a 64-bit size
// follows).  The output is ftyp, moov, then the atoms that lay between them
// in their order; atoms before ftyp are dropped.  Chunk offsets are found by
// a byte-wise search for "stco" and "co64" inside the index, not by walking
// its tree.  When a 32-bit entry would pass 2^32 - 1, every "stco" in
// moov/trak/mdia/minf/stbl becomes a "co64" (those containers grow with
// it) and all offsets move by the grown index's size instead.
//
// Every size read from the file is checked against the file and the index
// before it is used, so a hostile size never makes it read outside either.
// Log domain "QTFS", severity 8.
#ifndef QTFASTSTART_H
#define QTFASTSTART_H

// argv[1] the input path, argv[2] the output path (argv[0] unused).
// 0 when the output was written, and also 0 when there was nothing to do (the
// index is not the last atom, or a top-level atom of a foreign type): no
// output is written then.  A call with argc other than 3 logs the usage and
// answers 0.  1 on every error (a zero-size or too small atom, a compressed
// index, a chunk-offset table that does not fit, an index larger than the
// file, read, write or allocation failures, the output being the input);
// the output may then be partly written.
int qt_faststart_main(int argc, char** argv);

#endif
