/*
 * make_signal SECONDS OUT.wav
 *
 * Writes a music-like stereo signal, 16-bit PCM at 44.1 kHz, as a WAV file:
 * a chord progression of plucked and sustained voices with harmonics, a bass
 * line, kick and hi-hat, each voice panned on its own, under a slow fade of
 * dynamics, so the encoders meet what they meet in real music (tonal peaks,
 * transients, noise, silence between notes) rather than a steady tone.
 * The same arguments always give the same bytes.
 */
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

enum { kRate = 44100, kChannels = 2 };

static const double kTwoPi = 6.283185307179586;

/* xorshift32: a fixed seed, so the file is reproducible. */
static uint32_t rng_state = 0x2545F491u;
static double Noise(void) {
  rng_state ^= rng_state << 13;
  rng_state ^= rng_state >> 17;
  rng_state ^= rng_state << 5;
  return (double)rng_state / 2147483648.0 - 1.0;
}

static double MidiHz(int note) { return 440.0 * pow(2.0, (note - 69) / 12.0); }

/* A voice sounding one note: additive partials under an exponential decay.
 * Each partial is a unit phasor turned by a fixed rotation every sample, which
 * costs four multiplications instead of a sin(); a note lasts seconds, far too
 * short for the rounding to drift. */
typedef struct Voice {
  double re[6], im[6];        /* the partial's phasor */
  double turn_re[6], turn_im[6];
  double level[6];
  double amp, decay, pan_left, pan_right;
  int active;
} Voice;

static void StartVoice(Voice* v, int note, double amp, double decay_seconds, double pan, double brightness) {
  const double hz = MidiHz(note);
  for (int k = 0; k < 6; ++k) {
    /* A slightly stretched harmonic series, as in struck strings. */
    const double step = kTwoPi * hz * (k + 1) * (1.0 + 0.0004 * k * k) / kRate;
    v->re[k] = 1.0;
    v->im[k] = 0.0;
    v->turn_re[k] = cos(step);
    v->turn_im[k] = sin(step);
    /* Partials above the Nyquist frequency are left out. */
    v->level[k] = step < kTwoPi / 2.0 ? pow(brightness, k) / (k + 1) : 0.0;
  }
  v->amp = amp;
  v->decay = exp(-1.0 / (decay_seconds * kRate));
  v->pan_left = cos(pan * kTwoPi / 4.0);
  v->pan_right = sin(pan * kTwoPi / 4.0);
  v->active = 1;
}

static double VoiceSample(Voice* v) {
  if (!v->active) return 0.0;
  double s = 0.0;
  for (int k = 0; k < 6; ++k) {
    s += v->level[k] * v->im[k];
    const double re = v->re[k] * v->turn_re[k] - v->im[k] * v->turn_im[k];
    v->im[k] = v->re[k] * v->turn_im[k] + v->im[k] * v->turn_re[k];
    v->re[k] = re;
  }
  s *= v->amp;
  v->amp *= v->decay;
  if (v->amp < 1e-5) v->active = 0;
  return s;
}

static void Put32(unsigned char* p, uint32_t v) {
  p[0] = (unsigned char)v;
  p[1] = (unsigned char)(v >> 8);
  p[2] = (unsigned char)(v >> 16);
  p[3] = (unsigned char)(v >> 24);
}

static void Put16(unsigned char* p, uint16_t v) {
  p[0] = (unsigned char)v;
  p[1] = (unsigned char)(v >> 8);
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: make_signal SECONDS OUT.wav\n");
    return 2;
  }
  const long seconds = strtol(argv[1], NULL, 10);
  if (seconds < 1 || seconds > 6 * 3600) {
    fprintf(stderr, "make_signal: SECONDS must be 1 to 21600\n");
    return 2;
  }
  FILE* out = fopen(argv[2], "wb");
  if (out == NULL) {
    perror(argv[2]);
    return 1;
  }
  const uint32_t frames = (uint32_t)(seconds * kRate);
  const uint32_t data_bytes = frames * kChannels * 2;
  unsigned char header[44];
  memcpy(header, "RIFF", 4);
  Put32(header + 4, 36 + data_bytes);
  memcpy(header + 8, "WAVEfmt ", 8);
  Put32(header + 16, 16);
  Put16(header + 20, 1);
  Put16(header + 22, kChannels);
  Put32(header + 24, kRate);
  Put32(header + 28, kRate * kChannels * 2);
  Put16(header + 32, kChannels * 2);
  Put16(header + 34, 16);
  memcpy(header + 36, "data", 4);
  Put32(header + 40, data_bytes);
  fwrite(header, 1, sizeof header, out);

  /* Four chords of a common progression (I-vi-IV-V in C), each two bars at
   * 120 beats a minute, with eighth-note arpeggios over a held pad. */
  static const int chords[4][4] = {{60, 64, 67, 72}, {57, 60, 64, 69}, {53, 57, 60, 65}, {55, 59, 62, 67}};
  const uint32_t eighth = kRate / 4;  /* 0.25 s */
  Voice pluck[8], pad[4], bass;
  memset(pluck, 0, sizeof pluck);
  memset(pad, 0, sizeof pad);
  memset(&bass, 0, sizeof bass);
  double kick_phase = 0.0, kick_amp = 0.0, kick_hz = 0.0, hat_amp = 0.0, hat_low = 0.0;
  double room_left = 0.0, room_right = 0.0;

  enum { kChunk = 4096 };
  unsigned char pcm[kChunk * kChannels * 2];
  size_t filled = 0;
  for (uint32_t n = 0; n < frames; ++n) {
    if (n % eighth == 0) {
      const uint32_t step = n / eighth;           /* eighth notes so far */
      const int chord = (int)((step / 16) % 4);   /* two bars of 4/4 each */
      const int* notes = chords[chord];
      /* The arpeggio climbs and falls; every other phrase an octave up. */
      static const int pattern[8] = {0, 1, 2, 3, 2, 1, 2, 3};
      const int octave = ((step / 64) % 2) ? 12 : 0;
      StartVoice(&pluck[step % 8], notes[pattern[step % 8]] + octave, 0.16, 0.35,
                 0.2 + 0.6 * ((step % 8) / 7.0), 0.7);
      if (step % 16 == 0) {
        for (int k = 0; k < 4; ++k) StartVoice(&pad[k], notes[k] - 12, 0.05, 3.0, 0.15 + 0.23 * k, 0.3);
      }
      if (step % 4 == 0) StartVoice(&bass, notes[0] - 24, 0.28, 0.6, 0.5, 0.45);
      if (step % 4 == 0) {
        kick_amp = 0.5;
        kick_hz = 110.0;
      }
      hat_amp = (step % 2) ? 0.12 : 0.2;
    }
    /* A verse-and-chorus swell: 40 s cycles between soft and loud, and two
     * seconds of near silence every three minutes. */
    const double t = (double)n / kRate;
    double dynamics = 0.65 + 0.35 * sin(kTwoPi * t / 40.0);
    if (fmod(t, 180.0) > 178.0) dynamics *= 0.02;

    double left = 0.0, right = 0.0;
    for (int k = 0; k < 8; ++k) {
      const double s = VoiceSample(&pluck[k]);
      left += s * pluck[k].pan_left;
      right += s * pluck[k].pan_right;
    }
    for (int k = 0; k < 4; ++k) {
      const double s = VoiceSample(&pad[k]);
      left += s * pad[k].pan_left;
      right += s * pad[k].pan_right;
    }
    const double b = VoiceSample(&bass);
    left += b * 0.7;
    right += b * 0.7;

    /* Kick: a sine falling in pitch. Hi-hat: high-passed noise. */
    const double kick = kick_amp * sin(kick_phase);
    kick_phase += kTwoPi * kick_hz / kRate;
    kick_hz = 45.0 + (kick_hz - 45.0) * 0.9995;
    kick_amp *= 0.99975;
    const double white = Noise();
    hat_low += 0.3 * (white - hat_low);
    const double hat = hat_amp * (white - hat_low);
    hat_amp *= 0.9996;
    left += kick + hat * 0.8;
    right += kick + hat * 1.2;

    /* A little cross-fed room, so the channels are not simply panned. */
    room_left = 0.9993 * room_left + 0.0007 * right;
    room_right = 0.9993 * room_right + 0.0007 * left;
    left = (left + 3.0 * room_left) * dynamics;
    right = (right + 3.0 * room_right) * dynamics;

    const double frame[2] = {left, right};
    for (int c = 0; c < kChannels; ++c) {
      double v = frame[c] * 0.6 * 32767.0;
      if (v > 32767.0) v = 32767.0;
      if (v < -32768.0) v = -32768.0;
      Put16(pcm + 2 * (filled * kChannels + c), (uint16_t)(int16_t)lrint(v));
    }
    if (++filled == kChunk) {
      fwrite(pcm, 1, sizeof pcm, out);
      filled = 0;
    }
  }
  fwrite(pcm, 1, filled * kChannels * 2, out);
  if (fclose(out) != 0) {
    perror(argv[2]);
    return 1;
  }
  return 0;
}
