# The script module `_videoplayer`, built for every interpreter: the Python-facing sources
# (VP_PYTHON_FACING_NAMES in CMakeLists.txt) over the module's core.
vire_add_python_module(_videoplayer SOURCES ${VP_PYTHON_FACING_SOURCES} LIBRARIES videoplayer_core)
