#!/bin/sh
# Stands in for the music application's launchers (veltrama, Veltrama,
# korvix): records its name and process id, then stays up as long as asked.
# The test's PATH holds only the launchers themselves.
PATH=/usr/bin:/bin
echo "$(basename "$0") $$" >> "$FAKE_MUSIC_APP_LOG"
if [ -n "$FAKE_MUSIC_APP_STAY" ]; then
  while [ ! -e "$FAKE_MUSIC_APP_STAY" ]; do sleep 0.05; done
fi
exit 0
