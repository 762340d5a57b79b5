// The BM25 engine file (texts.bm25): load, search, save and load again. A
// non-numeric or too large k1, b or min_term_length throws by contract.
#include <stdexcept>

#include "fuzz_util.hpp"
#include "zel/bm25_engine.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zel;
  const auto path = fuzz::write_scratch("texts.bm25", fuzz::as_text(data, size));
  std::optional<hybrid::BM25Engine> engine;
  try {
    auto loaded = hybrid::BM25Engine::load(path.string());
    if (!loaded) return 0;
    engine.emplace(std::move(*loaded));
  } catch (const std::invalid_argument&) {
    return 0;
  } catch (const std::out_of_range&) {
    return 0;
  }
  (void)engine->search("gold price rally", 5, 0.0f);
  (void)engine->term_weights("silver dxy");
  const auto again_path = (fuzz::scratch_dir() / "texts-again.bm25").string();
  fuzz::check(engine->save(again_path).has_value(), "a loaded engine saves");
  const auto again = hybrid::BM25Engine::load(again_path);
  fuzz::check(again && again->document_count() == engine->document_count() &&
                  again->term_count() == engine->term_count(),
              "a saved engine loads the same documents and terms");
  return 0;
}
