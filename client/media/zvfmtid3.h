// zvfmtid3: the format implementation for ID3v2 tags (versions 2.2, 2.3 and
// 2.4) at the start of MP3 files, and the ID3v1 genre table.
//
// It walks the tag's frames as the file streams past and reports "title",
// "artist", "album", "genre", "originalTrackNumber", "xqx-UniqueAlbumID"
// (from an iTunes CDDB comment or an MCDI frame) and the first picture as
// "xqx-tn".  Texts are reported as UTF-8.  Log lines go to domain "ID3".
//
// Unsynchronisation is undone (0xFF 0x00 -> 0xFF): over the whole tag in
// versions 2.2 and 2.3 (the tag is then gathered into memory, up to twice
// ZVFMT_MAXPICTURE plus 8 KB, and skipped whole when larger), frame by
// frame in 2.4 (a flagged frame, or every frame when the header says so).
// A frame body that the filter's read cuts is gathered from the reads that
// follow up to its declared size, itself bounded by the tag.
//
// Hostile input: a frame that runs past the tag ends the reader (items found
// before stay); a picture larger than ZVFMT_MAXPICTURE is skipped before
// anything is allocated for its data; no read goes past a frame's end.  Version 2.4
// frame sizes are synchsafe numbers (the plain reading is kept only when
// the synchsafe one does not land on a frame header and the plain one does).
#ifndef ZVFMTID3_H
#define ZVFMTID3_H

#include "zvfmtparser.h"

// Matches the first "ID3" of the slice with at least 10 bytes from it,
// version and revision not FF, size bytes below 0x80 and version 2, 3 or 4
// (another version logs "ID3v2.%d.%d unsupported!"); the implementation
// starts at the "ID3".  BRERR_INVAL otherwise.
extern IZVFormatImplFact* const ZVFmtImplFactId3;

// Entry index of the 148-name genre table, "Unknown" for any other index.
const char* id3v1_get_genre_by_index(int index);

// Decodes a string of an ID3 frame in the given text encoding (0 Latin-1,
// 1 UTF-16 with byte-order mark, 2 UTF-16 big-endian, 3 UTF-8) from at most
// len bytes of src (len -1: dstsize) into UTF-8 in dst, always terminated
// within dstsize.  Returns the bytes the string occupies in src, its
// terminator included; BRERR_INVAL for an unknown encoding or byte-order mark.
int getFldStrUTF8(int encoding, const unsigned char* src, int len, unsigned char* dst,
                  unsigned dstsize);
// The same with the encoding taken from src[0] and the string from src + 1.
int getFldStrUTF8(const unsigned char* src, int len, unsigned char* dst, unsigned dstsize);

#endif
