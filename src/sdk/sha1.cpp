/*
 * Hashes a buffer through OpenSSL and spells digests as hex text, keeping no state between calls.
 */
#include "sha1.h"

#include <openssl/evp.h>

#include <cstring>

namespace sha1
{

void calc (const void* data, int length, unsigned char* digest)
{
    unsigned int size = 0;
    // A negative length would become huge when cast to size_t, so it counts as 0.
    const int n = length > 0 ? length : 0;
    if (EVP_Digest (data, static_cast<size_t> (n), digest, &size, EVP_sha1(), nullptr) != 1)
        std::memset (digest, 0, 20);
}

char* toHexString (const unsigned char* digest, char* text)
{
    static const char digits[] = "0123456789abcdef";
    for (int i = 0; i < 20; ++i)
    {
        // High nibble first: 0x3a gives '3', then 'a'.
        text[2 * i] = digits[digest[i] >> 4];
        text[2 * i + 1] = digits[digest[i] & 0x0f];
    }
    text[40] = '\0';
    return text;
}

} // namespace sha1
