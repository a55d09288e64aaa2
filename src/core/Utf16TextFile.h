#pragma once

#include "CMirelError.h"

#include <juce_core/juce_core.h>

/* Text files for the record and cache files.

   The cache files are UTF-16 with a byte-order mark. JUCE's own UTF-16 writer truncates every
   character outside the basic multilingual plane to 16 bits and its reader turns surrogate pairs
   into two broken characters, so both directions are done here, with surrogate pairs.

   Every write goes to a temporary file beside the target, is flushed to disk and then renamed over
   the target, so a crash or a full disk mid-save keeps the previous file whole. */

/** Error code filled when a file cannot be written (created, written, flushed or renamed). */
constexpr int kFileWriteErrorCode = kMirelFileWriteFailed;
/** Error code filled when a file cannot be read or its bytes are not text. */
constexpr int kFileReadErrorCode = kMirelBadDocument;

/** The text as UTF-16 little-endian with the byte-order mark FF FE in front; characters outside
    the basic multilingual plane become surrogate pairs. */
juce::MemoryBlock encodeUtf16WithBom (const juce::String& text);

/** Decodes a text file's bytes: UTF-16 with either byte-order mark (surrogate pairs joined; an
    unpaired surrogate or a stray last byte becomes U+FFFD), UTF-8 with or without its
    byte-order mark. False, with text empty, for bytes without a UTF-16 mark that are not valid
    UTF-8 (see decodeUtf8Bytes). */
bool decodeTextFileBytes (const void* data, size_t size, juce::String& text);

/** The same, for files whose other contents must survive a few bad bytes (settings, presets):
    every byte that does not start a valid UTF-8 sequence, and every NUL, becomes U+FFFD. */
juce::String decodeTextFileBytesLeniently (const void* data, size_t size);

/** Strict UTF-8 (no byte-order mark): false, with text empty, for a NUL byte, a stray or missing
    continuation byte, an over-long form, a surrogate or a code point above U+10FFFF. JUCE's own
    check lets several of these through, and its strings must never be built from bytes that are
    not UTF-8: its decoder then reads past the end of the text. */
bool decodeUtf8Bytes (const void* data, size_t size, juce::String& text);

/** Writes the bytes to a temporary file in the target's folder (created when missing), flushes
    it, and renames it over the target. On failure the target is untouched, the temporary file is
    removed and error gets kFileWriteErrorCode. An existing target's permissions are kept. */
bool replaceFileContent (const juce::File& target, const void* data, size_t size, CMirelError& error);

/** The text as UTF-16 with a byte-order mark, written through replaceFileContent. */
bool writeUtf16TextFile (const juce::File& target, const juce::String& text, CMirelError& error);

/** The text as UTF-8 without a byte-order mark, written through replaceFileContent. */
bool writeUtf8TextFile (const juce::File& target, const juce::String& text, CMirelError& error);

/** Reads a whole text file written by either writer above (or any UTF-8 / UTF-16 text file).
    False with kFileReadErrorCode when the file is missing, unreadable or not text. */
bool readTextFile (const juce::File& source, juce::String& text, CMirelError& error);
