#pragma once

// The toolkit's JPEG and RLE encoders, and the server's own JPEG-LS, JPEG
// and RLE decoding and JPEG 2000 codecs, in the toolkit's process-wide codec
// list, and the toolkit's data dictionary. Called on the application thread before any service starts and
// after all have stopped.
class DicomCodecs
{
public:
    // Registers every codec family once per process, reloads the data
    // dictionary and switches the toolkit's own logging off. Returns whether
    // a data dictionary is loaded: without one no data set can be read.
    static bool registerAll();
    // Deregisters the codecs in shutdown order and clears the dictionary.
    static void deregisterAll();

    // Loads the dictionary files the toolkit ships (DCMDICTPATH when set,
    // else the toolkit's default path); true when it holds entries.
    static bool reloadDictionary();
    static bool isDictionaryLoaded();
};
