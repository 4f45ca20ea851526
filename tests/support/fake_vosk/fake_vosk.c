/* A stand-in for the speech library's C interface: the nine entry points the
 * launcher loads. A model is a folder; its am/final.mdl starting with
 * "broken" fails to load. An utterance ends after sound followed by 300 ms of
 * quiet, and each finished utterance answers the next line of the model's
 * script.txt. The grammar and every reset are written to calls.log in the
 * model folder, so a test can read what the launcher asked for. When the
 * model folder holds a file heard.raw, every sample handed over is appended
 * to it (s16le), so a test can compare what reached the library. */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

typedef struct {
  char dir[4096];
} Model;

typedef struct {
  Model* model;
  FILE* script;
  FILE* heard;
  char line[65536];
  int in_speech;
  long quiet;
} Recognizer;

static void log_call(Model* m, const char* what, const char* text) {
  char path[4200];
  snprintf(path, sizeof path, "%s/calls.log", m->dir);
  FILE* f = fopen(path, "a");
  if (!f) return;
  fprintf(f, "%s %s\n", what, text ? text : "");
  fclose(f);
}

void vosk_set_log_level(int level) { (void)level; }

void* vosk_model_new(const char* path) {
  char mdl[4200];
  snprintf(mdl, sizeof mdl, "%s/am/final.mdl", path);
  FILE* f = fopen(mdl, "r");
  if (!f) return NULL;
  char head[7] = {0};
  size_t n = fread(head, 1, 6, f);
  fclose(f);
  if (n == 6 && strcmp(head, "broken") == 0) return NULL;
  Model* m = calloc(1, sizeof *m);
  snprintf(m->dir, sizeof m->dir, "%s", path);
  return m;
}

void vosk_model_free(void* model) { free(model); }

void* vosk_recognizer_new_grm(void* model, float rate, const char* grammar) {
  Model* m = model;
  char r[64];
  snprintf(r, sizeof r, "%.1f", rate);
  log_call(m, "rate", r);
  log_call(m, "grammar", grammar);
  Recognizer* rec = calloc(1, sizeof *rec);
  rec->model = m;
  char path[4200];
  snprintf(path, sizeof path, "%s/script.txt", m->dir);
  rec->script = fopen(path, "r");
  snprintf(path, sizeof path, "%s/heard.raw", m->dir);
  FILE* heard = fopen(path, "r");
  if (heard) {
    fclose(heard);
    rec->heard = fopen(path, "ab");
  }
  return rec;
}

void vosk_recognizer_set_words(void* rec, int words) {
  char w[16];
  snprintf(w, sizeof w, "%d", words);
  log_call(((Recognizer*)rec)->model, "words", w);
}

int vosk_recognizer_accept_waveform_s(void* recognizer, const short* data, int length) {
  Recognizer* rec = recognizer;
  if (rec->heard && length > 0) {
    for (int i = 0; i < length; ++i) {
      const unsigned short u = (unsigned short)data[i];
      const unsigned char le[2] = {(unsigned char)(u & 0xff), (unsigned char)(u >> 8)};
      fwrite(le, 1, 2, rec->heard);
    }
    fflush(rec->heard);
  }
  double sum = 0;
  for (int i = 0; i < length; ++i) sum += (data[i] / 32768.0) * (data[i] / 32768.0);
  const double rms = length > 0 ? sqrt(sum / length) : 0;
  if (rms > 0.01) {
    rec->in_speech = 1;
    rec->quiet = 0;
    return 0;
  }
  if (!rec->in_speech) return 0;
  rec->quiet += length;
  if (rec->quiet < 4800) return 0;
  rec->in_speech = 0;
  rec->quiet = 0;
  return 1;
}

const char* vosk_recognizer_result(void* recognizer) {
  Recognizer* rec = recognizer;
  if (rec->script && fgets(rec->line, sizeof rec->line, rec->script)) {
    rec->line[strcspn(rec->line, "\n")] = 0;
    return rec->line;
  }
  return "{\"text\" : \"\"}";
}

void vosk_recognizer_reset(void* recognizer) { log_call(((Recognizer*)recognizer)->model, "reset", NULL); }

void vosk_recognizer_free(void* recognizer) {
  Recognizer* rec = recognizer;
  if (rec->script) fclose(rec->script);
  if (rec->heard) fclose(rec->heard);
  log_call(rec->model, "free", NULL);
  free(rec);
}
