// The library is the source's code (StillSource_core) linked whole; its one
// export, DS_Entry, is in StillSource.cpp.
