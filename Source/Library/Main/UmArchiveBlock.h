// ----------------------------------------------------------------------------
// UmArchiveBlock - the block codec of archive entries.
//
// A compressed entry is one block: a 9-byte header (decoded size, block size with the
// header, escape byte) and a stream of literals and back-references. The decoder trusts
// nothing in the block; the encoder is used by the archive writer.
// Depends on: UmMemory, UmStream.
// ----------------------------------------------------------------------------
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t UmaBlockHeaderSize = 9;      // decoded size, block size, escape byte
constexpr uint32_t UmaMaxMatchLength = 8195;  // longest back-reference
constexpr uint32_t UmaMaxMatchDistance = 1u << 24;

// Header fields of a block; -1 when the header is incomplete or inconsistent.
int64_t GetUmaBlockDecodedSize(const void* block, size_t blockSize);
// Decodes a block of blockSize readable bytes. output null: only the decoded size (from the
// header) is returned. Otherwise output must hold outputCapacity >= decoded size bytes.
// Returns the decoded size, or -1 for a malformed block (never reads or writes out of range).
int64_t DecodeUmaBlock(const void* block, size_t blockSize, void* output, size_t outputCapacity);
// Largest block EncodeUmaBlock can produce for size input bytes.
size_t UmaBlockBound(size_t size);
// Compresses size bytes (less than 4 GiB) into output (outputCapacity >= UmaBlockBound(size)
// always suffices). Returns the block size, or -1.
int64_t EncodeUmaBlock(const void* data, size_t size, void* output, size_t outputCapacity);
