// The object the host tree's precompiled standard headers are built with (CMakeLists.txt).
