// MultiBuffer: an ordered list of Buffers, the unit in which payload travels. Whoever holds a
// MultiBuffer owns its buffers; destroying it (or calling ReleaseMulti) returns them to the pool.
// Up to eight buffers are stored inline, so a scatter read of a full batch allocates nothing.
#pragma once

#include <boost/container/small_vector.hpp>

#include "core/common/buf/buffer.h"

namespace kh::buf {

using MultiBuffer = boost::container::small_vector<Buffer, 8>;

// Total payload length.
int32_t Len(const MultiBuffer& mb);
// True when no buffer holds payload.
bool IsEmpty(const MultiBuffer& mb);
// Releases every buffer; gives an empty list.
MultiBuffer ReleaseMulti(MultiBuffer&& mb);

// Appends bytes, filling the last buffer first and adding pooled buffers as needed.
void MergeBytes(MultiBuffer& mb, std::span<const uint8_t> bytes);
// Appends `src` to `dst` by moving its buffers.
void MergeMulti(MultiBuffer& dst, MultiBuffer&& src);
// Moves up to out.size() payload bytes from the front into `out`, releasing emptied buffers.
// Gives the number of bytes moved.
size_t SplitBytes(MultiBuffer& mb, std::span<uint8_t> out);
// Takes the first buffer out of the list (an invalid Buffer when empty).
Buffer SplitFirst(MultiBuffer& mb);
// Moves the first buffer's payload into `out` (as much as fits) and drops that buffer.
size_t SplitFirstBytes(MultiBuffer& mb, std::span<uint8_t> out);
// Splits off the first n payload bytes as a separate list (copying only inside one buffer).
MultiBuffer SplitSize(MultiBuffer& mb, int32_t n);
// Packs payload into fewer buffers; see the implementation for the exact rule.
MultiBuffer Compact(MultiBuffer&& mb);
// Copies payload into `out` without consuming it; gives the number of bytes copied.
size_t Copy(const MultiBuffer& mb, std::span<uint8_t> out);
// The whole payload as one string (tests, sniffers, small headers).
std::string ToString(const MultiBuffer& mb);

}  // namespace kh::buf
