#pragma once

// The SHA-1 digest by which artwork is compared with what a remote client already holds.
namespace sha1
{
// Writes the 20-byte digest of length bytes at data to digest.
void calc (const void* data, int length, unsigned char* digest);
// Writes the digest as 40 lowercase hexadecimal characters and a zero byte (41 bytes); returns text.
char* toHexString (const unsigned char* digest, char* text);
} // namespace sha1
