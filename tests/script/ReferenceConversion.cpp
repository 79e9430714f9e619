// The test module `_vp_reference`: the module's plain reference conversion from planar YUV to
// BGRA, for script tests that compare the player's texture with an independent decode.
#include <cstring>

#include "ConvertToBgraReference.h"
#include "Metadata.h"
#include "VireMemory.h"
#include "VireScript.h"

namespace {

// bgra_from_i420(width, height, planes): planes is Y, then U, then V of a 4:2:0 picture of even
// size, as vpxdec --i420 writes them. Returns (BGRA bytes, (r, g, b, a)).
PyObject* BgraFromI420(PyObject* /*self*/, PyObject* args) {
    unsigned int width = 0, height = 0;
    PyObject* planes = nullptr;
    if (!PyArg_ParseTuple(args, "IIO:bgra_from_i420", &width, &height, &planes)) return nullptr;
    if (width == 0 || height == 0 || width % 2 != 0 || height % 2 != 0)
        return PyErr_Format(PyExc_ValueError, "only even, non-zero sizes");
    Py_buffer view;
    if (!VirePy_GetBytes(planes, &view)) return nullptr;
    const size_t luma = size_t{width} * height;
    const size_t chroma = luma / 4;
    YuvFrame* in = view.len == static_cast<Py_ssize_t>(luma + 2 * chroma) ? YuvFrame::Allocate(width, height, YuvLayout{}, false)
                                                                           : nullptr;
    VideoFrame* out = in ? VideoFrame::Allocate(width, height) : nullptr;
    PyObject* result = nullptr;
    if (in != nullptr && out != nullptr) {
        const auto* bytes = static_cast<const uint8_t*>(view.buf);
        std::memcpy(in->y, bytes, luma);
        std::memcpy(in->u, bytes + luma, chroma);
        std::memcpy(in->v, bytes + luma + chroma, chroma);
        ConvertToBgraReference(*in, *out);
        const float* c = out->averageColour;
        result = Py_BuildValue("(N(dddd))",
                               VirePy_BytesFromStringAndSize(reinterpret_cast<const char*>(out->pixels),
                                                             static_cast<Py_ssize_t>(out->PixelBytes())),
                               double{c[0]}, double{c[1]}, double{c[2]}, double{c[3]});
    } else {
        PyErr_SetString(PyExc_ValueError, "planes of the wrong size, or no memory");
    }
    NOXFreeWithTracking(in);
    NOXFreeWithTracking(out);
    PyBuffer_Release(&view);
    return result;
}

PyMethodDef g_functions[] = {
    {"bgra_from_i420", &BgraFromI420, METH_VARARGS, "bgra_from_i420(width, height, planes) -> (bytes, colour)"},
    {nullptr, nullptr, 0, nullptr},
};

VIRE_MODULE_DEFINITION(g_definition, "_vp_reference", "The reference picture conversion", g_functions);

}  // namespace

VIRE_MODULE_INIT(_vp_reference) {
    PyObject* module = VIRE_MODULE_CREATE(g_definition);
    VIRE_MODULE_RETURN(module);
}
