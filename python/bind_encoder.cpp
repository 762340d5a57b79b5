// Encoders: any Python object with an integer `dimension` that maps a list
// of texts (or of image paths) to a 2-D float32 array, attached to a
// VectorDatabase; and the batch adds that use them.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bindings.hpp"
#include "zel/database.hpp"
#include "zel/encoder.hpp"

namespace {

using zel::Metadata;
using zel::VectorDatabase;
using zovur::unwrap;

// A Python object owned by C++ code that may run without the GIL: dropped
// with the GIL held, and leaked rather than touched once the interpreter
// has shut down.
class HeldObject {
 public:
  explicit HeldObject(py::object object) : object_(std::move(object)) {}
  HeldObject(const HeldObject&) = delete;
  HeldObject& operator=(const HeldObject&) = delete;
  ~HeldObject() {
    if (!Py_IsInitialized()) {
      (void)object_.release();
      return;
    }
    py::gil_scoped_acquire gil;
    object_ = py::object();
  }
  const py::object& get() const { return object_; }

 private:
  py::object object_;
};

py::object to_python(std::string_view text) { return zovur::to_str(text); }

// Paths go to Python as str the way os.fsdecode makes them, so that
// undecodable bytes survive the round trip to the file system.
py::object to_python(const std::filesystem::path& path) {
  const std::string& native = path.native();
  PyObject* s = PyUnicode_DecodeFSDefaultAndSize(native.data(), static_cast<Py_ssize_t>(native.size()));
  if (s == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(s);
}

std::string describe(py::error_already_set& e) {
  return py::str(e.type().attr("__name__")).cast<std::string>() + ": " + py::str(e.value()).cast<std::string>();
}

// The Python object's answer as vectors; its count and dimension are left
// to the database's check.
zel::Result<std::vector<zel::Vector>> to_vectors(std::string_view kind, const py::object& out) {
  using Array = py::array_t<float, py::array::c_style | py::array::forcecast>;
  const Array array = Array::ensure(out);
  if (!array) {
    return zel::fail(zel::ErrorCode::InvalidData,
                     zel::msg::encoder_must_return_2d(kind, py::str(py::type::of(out).attr("__name__")).cast<std::string>()));
  }
  if (array.ndim() != 2) {
    const std::string shape = py::str(py::tuple(py::cast(std::vector<py::ssize_t>(array.shape(), array.shape() + array.ndim()))));
    return zel::fail(zel::ErrorCode::InvalidData, zel::msg::encoder_must_return_2d(kind, "shape " + shape));
  }
  const auto rows = static_cast<std::size_t>(array.shape(0));
  const auto cols = static_cast<std::size_t>(array.shape(1));
  std::vector<zel::Vector> vectors;
  vectors.reserve(rows);
  for (std::size_t r = 0; r < rows; ++r) {
    const float* row = array.data() + r * cols;
    vectors.emplace_back(std::vector<float>(row, row + cols));
  }
  return vectors;
}

// A Python encoder behind the library's interface `Base`, whose inputs are
// `Input`. The name and dimension are read once, when it is attached.
template <class Base, class Input>
class PythonEncoder final : public Base {
 public:
  PythonEncoder(py::object encoder, std::string_view kind) : encoder_(encoder), kind_(kind) {
    if (!PyCallable_Check(encoder.ptr()) || !py::hasattr(encoder, "dimension")) {
      throw py::type_error(std::string(zel::msg::ENCODER_NEEDS_DIMENSION));
    }
    try {
      dimension_ = encoder.attr("dimension").cast<std::uint32_t>();
    } catch (const py::cast_error&) {
      throw py::type_error(std::string(zel::msg::ENCODER_NEEDS_DIMENSION));
    }
    const py::object name = py::getattr(encoder, "name", py::none());
    name_ = py::isinstance<py::str>(name) ? name.cast<std::string>()
                                           : py::str(py::type::of(encoder).attr("__name__")).cast<std::string>();
  }

  std::string name() const override { return name_; }
  std::uint32_t dimension() const override { return dimension_; }

  zel::Result<std::vector<zel::Vector>> encode(std::span<const Input> inputs) override {
    // The caller may have released the GIL.
    py::gil_scoped_acquire gil;
    try {
      py::list batch(inputs.size());
      for (std::size_t i = 0; i < inputs.size(); ++i) batch[i] = to_python(inputs[i]);
      return to_vectors(kind_, encoder_.get()(batch));
    } catch (py::error_already_set& e) {
      // Ctrl-C must still stop the caller's loop (an ingest pass goes on
      // after a failed file): keep the interrupt pending, so the next
      // Python call and the return to Python raise it again.
      if (e.matches(PyExc_KeyboardInterrupt)) PyErr_SetInterrupt();
      return zel::fail(zel::ErrorCode::InvalidData, zel::msg::encoder_raised(kind_, describe(e)));
    } catch (const std::exception& e) {
      return zel::fail(zel::ErrorCode::InvalidData, zel::msg::encoder_raised(kind_, e.what()));
    }
  }

  const py::object& object() const { return encoder_.get(); }

 private:
  HeldObject encoder_;
  std::string_view kind_;
  std::uint32_t dimension_ = 0;
  std::string name_;
};

using PythonTextEncoder = PythonEncoder<zel::TextEncoder, std::string_view>;
using PythonImageEncoder = PythonEncoder<zel::ImageEncoder, std::filesystem::path>;

template <class Adapter>
std::shared_ptr<Adapter> adapt(const py::object& encoder, std::string_view kind) {
  if (encoder.is_none()) return nullptr;
  return std::make_shared<Adapter>(encoder, kind);
}

template <class Adapter, class Encoder>
py::object held_object(const std::shared_ptr<Encoder>& encoder) {
  const auto* adapter = dynamic_cast<const Adapter*>(encoder.get());
  return adapter != nullptr ? adapter->object() : py::none();
}

}  // namespace

void bind_encoder(py::module_& m) {
  auto database = py::reinterpret_borrow<py::class_<VectorDatabase>>(m.attr("VectorDatabase"));
  database
      .def(
          "set_text_encoder",
          [](VectorDatabase& db, const py::object& encoder) {
            auto adapter = adapt<PythonTextEncoder>(encoder, "Text");
            unwrap(zovur::without_gil([&] { return db.set_text_encoder(std::move(adapter)); }));
          },
          py::arg("encoder"),
          "Attach the encoder of add_text, add_texts, query_text, search and the ingest of journals and "
          "reports: an object with an integer `dimension` that, called with a list of str, returns a "
          "(len, dimension) float32 array. None detaches. A dimension other than the database's is "
          "projected (models/projection.bin)")
      .def(
          "text_encoder",
          [](const VectorDatabase& db) {
            // Detaching drops the adapter, which takes the GIL, under the
            // attachments' lock: wait for that lock without the GIL.
            return held_object<PythonTextEncoder>(zovur::without_gil([&] { return db.text_encoder(); }));
          },
          "The attached text encoder, or None")
      .def(
          "set_image_encoder",
          [](VectorDatabase& db, const py::object& encoder) {
            auto adapter = adapt<PythonImageEncoder>(encoder, "Image");
            unwrap(zovur::without_gil([&] { return db.set_image_encoder(std::move(adapter)); }));
          },
          py::arg("encoder"),
          "Attach the encoder of add_image, add_images, query_image and the ingest of charts: an object with "
          "an integer `dimension` that, called with a list of image paths (str), returns a (len, dimension) "
          "float32 array. None detaches")
      .def(
          "image_encoder",
          [](const VectorDatabase& db) {
            return held_object<PythonImageEncoder>(zovur::without_gil([&] { return db.image_encoder(); }));
          },
          "The attached image encoder, or None")
      .def(
          "add_texts",
          [](VectorDatabase& db, const std::vector<std::string>& texts, const std::vector<Metadata>& metadatas) {
            return unwrap(zovur::without_gil([&] { return db.add_texts(texts, metadatas); }));
          },
          py::arg("texts"), py::arg("metadatas"),
          "Encode the texts in one call and store each with its record; returns the new IDs in order. "
          "A failed batch stores nothing")
      .def(
          "embed_texts",
          [](VectorDatabase& db, const std::vector<std::string>& texts) {
            const auto vectors = unwrap(zovur::without_gil([&] { return db.embed_texts(texts); }));
            const auto dim = static_cast<py::ssize_t>(std::as_const(db).config().dimension);
            py::array_t<float> out({static_cast<py::ssize_t>(vectors.size()), dim});
            float* rows = out.mutable_data();
            for (const zel::Vector& v : vectors) rows = std::copy(v.data.begin(), v.data.end(), rows);
            return out;
          },
          py::arg("texts"),
          "The vectors add_texts would store for the texts (and query_text would search with): a "
          "(len(texts), dimension) float32 array; nothing is stored")
      .def(
          "from_text_encoder",
          [](VectorDatabase& db, const zovur::FloatArray& vectors) {
            const zovur::Rows rows = zovur::as_rows(vectors);
            const auto projected = unwrap(zovur::without_gil([&] { return db.from_text_encoder(rows.data, rows.dim); }));
            const auto dim = static_cast<py::ssize_t>(std::as_const(db).config().dimension);
            py::array_t<float> out({static_cast<py::ssize_t>(projected.size()), dim});
            float* row = out.mutable_data();
            for (const zel::Vector& v : projected) row = std::copy(v.data.begin(), v.data.end(), row);
            return out;
          },
          py::arg("vectors"),
          "The vectors add_texts would store for rows of the attached text encoder's output computed elsewhere "
          "(checked, then projected): a (rows, dimension) float32 array; nothing is stored")
      .def(
          "add_images",
          [](VectorDatabase& db, const std::vector<std::filesystem::path>& paths,
             const std::vector<Metadata>& metadatas) {
            return unwrap(zovur::without_gil([&] { return db.add_images(paths, metadatas); }));
          },
          py::arg("paths"), py::arg("metadatas"),
          "Encode the images in one call and store each with its record; returns the new IDs in order. "
          "A failed batch stores nothing");
}
