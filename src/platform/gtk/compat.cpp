// Version quirks of GTK and WebKitGTK live here, each with a note on when it can go.
