// qxfspwcodec: the drive's password codec, AES-128 in ECB mode over the
// zero-padded text, then base64 (standard alphabet, '=' padding).
//
// The key is a setting supplied with the deployment, never a value built
// into the program: a file holding the 16-byte key in base64, which must be
// a regular file of this user that group and others cannot read or write.
// Until a key is loaded both directions answer BRERR_BADSTATE.  Neither the
// key nor a text is ever logged.
#ifndef QXFSPWCODEC_H
#define QXFSPWCODEC_H

#include "brerror.h"

// Loads the codec key from path.  0; BRERR_NOENT when the file is missing; BRERR_NOTAUTH when
// it is not a private regular file of this user; BRERR_INVAL when it does not hold
// 16 bytes in base64.  A failed load keeps the previous key.
BR_MUST_CHECK brerror_t QXFSApp__loadPasswordKey(const char* path);

// Forgets the key (the codec answers BRERR_BADSTATE again).
void QXFSApp__clearPasswordKey(void);

// Encrypts at most 1023 characters of text (n/16 + 1 blocks: a text whose
// length is a multiple of 16 gets one whole block of zeros) and writes the
// base64 text into out, cut to size - 1 characters and terminated.  Returns
// the length out holds; BRERR_BADSTATE without a key; BRERR_INVAL for size 0.
int QXFSApp__encodePassword(const char* text, char* out, unsigned size);

// Decodes what encodePassword wrote: base64 of at most 1023 characters,
// every whole 16-byte block decrypted, the text ending at the first zero.
// Writes it into out cut to size - 1 and terminated; returns the decoded
// text's length.  BRERR_BADSTATE without a key; BRERR_INVAL for size 0 or text that
// is not base64.
int QXFSApp__decodePassword(const char* text, char* out, unsigned size);

#endif
