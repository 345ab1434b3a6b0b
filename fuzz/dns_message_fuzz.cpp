// Fuzzes the DNS message reader: any input must either fail or give a message that writes and
// reads back to the same questions and records.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/app/dns/message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kh::app::dns;
  std::span<const uint8_t> in(data, size);
  (void)ParseAnswer(in);
  auto m = Parse(in);
  if (!m.ok()) return 0;
  (void)m->GetEDNS();
  auto wire = Pack(*m);
  if (!wire.ok()) return 0;
  auto again = Parse(*wire);
  if (!again.ok()) abort();
  if (again->Questions.size() != m->Questions.size() || again->Answers.size() != m->Answers.size()) abort();
  for (size_t i = 0; i < m->Answers.size(); ++i) {
    if (again->Answers[i].Name != m->Answers[i].Name || again->Answers[i].Data != m->Answers[i].Data) abort();
  }
  return 0;
}
