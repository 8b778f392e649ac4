// The target that makes the test programs' shared precompiled header.
