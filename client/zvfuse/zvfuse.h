// zvfuse: what the FUSE handlers share to translate between the drive's
// nodes and the records of the FUSE library and the kernel: a node's
// attributes, the kernel's and the service's forms of a name, the packing of
// directory entries, and the AppleDouble file the root shows as "._." when
// the volume has an icon.
//
// Names: the kernel gives composed or decomposed UTF-8; the service keeps
// the composed form.  Two characters a Linux name cannot or should not hold
// travel as 8-character markers: a carriage return the kernel gives is kept
// by the service as "xqx_0x0d", and a "/" in a service name (which would
// break a whole listing) is shown to the kernel as "xqx_0x2f".  Log domain
// "ZVFUSE".
#ifndef ZVFUSE_H
#define ZVFUSE_H

#include <stdint.h>
#include <sys/stat.h>

#include "brerror.h"
#include "qxfsnode.h"

#define ZVFUSE_NAME_SIZE 2048
#define ZVFUSE_ROOTXATTR_SIZE 4096

// Modes of the nodes: folders 040775 with 3 links, files 0100664 with 1; a
// read-only node (its "perms" attribute begins with '0') loses the write
// bits and belongs to user 0, group 80.
#define ZVFUSE_MODE_DIR 040775
#define ZVFUSE_MODE_FILE 0100664
// The most one request to the drive carries (a read's or a write's bytes),
// and the unit it asks programs to move data in (st_blksize): a copy in
// pieces of it crosses the device once a piece, not once per 128 KiB.
#define ZVFUSE_MAX_REQUEST (1024 * 1024)

// Clears out and fills it from node: inode = node id, size (4096 for every
// folder), blocks = (size + 4095) / 512, access, modification and change
// times from the modified time (ms), owner and group of this process, mode,
// the preferred I/O size ZVFUSE_MAX_REQUEST, and 1 link (a folder's count of subfolders is the caller's to add).
void ZVFUSE__mapOutAttributes(struct stat* out, IQXFSNode* node);

// The service's form of a name the kernel gave, in out (ZVFUSE_NAME_SIZE
// bytes): composed, each carriage return written as "xqx_0x0d", each
// "xqx_0x2f" as "/".  Returns out; NULL (out holding "") when the name is
// not UTF-8 or its service form is longer than QXFS_NAME_MAX bytes (the
// handler answers EILSEQ or ENAMETOOLONG: ZVFUSE__nameError tells which).
char* ZVFUSE__fixAppleName(const char* name, char* out);
// The errno for a name fixAppleName refused.
int ZVFUSE__nameError(const char* name);

// The kernel's form of a service name, in out (ZVFUSE_NAME_SIZE bytes):
// "xqx_0x0d" becomes a carriage return and "/" becomes "xqx_0x2f"; cut at
// the buffer's end.  Returns out, or NULL for a name that cannot be listed
// ("", "." and "..").
char* ZVFUSE__unfixAppleName(const char* name, char* out);

// Packs one directory entry in the kernel's layout (inode, offset of the
// next entry, name length, type 4 folder / 8 file, the name padded to 8) at
// *cursor inside buffer (size bytes).  nextOffset is the listing position a
// later call resumes at, so that a reader whose buffer took only part of an
// answer continues right after the last entry it kept.  Returns the entry's
// size and moves *cursor (and *last to the entry); 0 when it does not fit
// (nothing written).
unsigned ZVFUSE__direntAdd(char* buffer, unsigned size, char** cursor, const char* name, uint64_t inode,
                           uint64_t nextOffset, unsigned type, char** last);

// The 4096-byte AppleDouble file of a folder with a custom icon (Finder flag
// 0x0400 and an empty resource fork), built once.
const unsigned char* ZVFUSE__rootXattr(void);

#endif
