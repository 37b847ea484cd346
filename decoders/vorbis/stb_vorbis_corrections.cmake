# Builds the stb_vorbis header the vorbis plugin compiles against: Debian's
# stb_vorbis 1.22, with a few lines corrected, written to
# ${CMAKE_CURRENT_BINARY_DIR}/stb/stb_vorbis.h.
#
# Each correction names the text it replaces; if that text is not in the
# header (another version of it), configuring stops rather than building a
# decoder without the correction.

set(stb_vorbis_header /usr/include/stb/stb_vorbis.h)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${stb_vorbis_header})
file(READ ${stb_vorbis_header} stb_vorbis_text)

# stb_vorbis_correct(WHAT OLD NEW): replaces every OLD in the header by NEW.
function(stb_vorbis_correct what old new)
  string(FIND "${stb_vorbis_text}" "${old}" at)
  if(at LESS 0)
    message(FATAL_ERROR "stb_vorbis.h: the text to correct (${what}) is not in ${stb_vorbis_header}")
  endif()
  string(REPLACE "${old}" "${new}" stb_vorbis_text "${stb_vorbis_text}")
  set(stb_vorbis_text "${stb_vorbis_text}" PARENT_SCOPE)
endfunction()

# A type-2 residue interleaves all its channels, not two: bounded by two
# channels' worth, the 5.1 streams that libvorbis writes lose most of their
# spectrum.
stb_vorbis_correct("type-2 residue bound"
  [=[unsigned int actual_size = rtype == 2 ? n*2 : n;]=]
  [=[unsigned int actual_size = rtype == 2 ? n*ch : n;]=])

# Reading past the end of a packet gives -1, which a damaged header then
# shifts left.
stb_vorbis_correct("32-bit packet read"
  [=[   x += get8_packet(f) << 8;
   x += get8_packet(f) << 16;]=]
  [=[   x += (uint32) get8_packet(f) << 8;   // unsigned: past the packet's end this is -1
   x += (uint32) get8_packet(f) << 16;]=])

# A damaged codebook's dimensions make these powers far larger than an int.
stb_vorbis_correct("lookup1 power, upper"
  [=[   if ((int) floor(pow((float) r+1, dim)) <= entries)   // (int) cast for MinGW warning;]=]
  [=[   if (floor(pow((float) r+1, dim)) <= entries)   // compared as double: the power can be past int's range]=])
stb_vorbis_correct("lookup1 power, lower"
  [=[   if ((int) floor(pow((float) r, dim)) > entries)]=]
  [=[   if (floor(pow((float) r, dim)) > entries)   // compared as double, as above]=])

# A damaged stream's samples can lie far outside the 16-bit range; the
# conversions clamp them, but their int arithmetic overflows on the way.
stb_vorbis_correct("float to int conversion"
  [=[#define FAST_SCALED_FLOAT_TO_INT(temp,x,s) (temp.f = (x) + MAGIC(s), temp.i - ADDEND(s))]=]
  [=[#define FAST_SCALED_FLOAT_TO_INT(temp,x,s) (temp.f = (x) + MAGIC(s), (int) ((uint32) temp.i - ADDEND(s)))  // unsigned: no overflow for huge samples]=])
stb_vorbis_correct("16-bit clamp"
  [=[if ((unsigned int) (v + 32768) > 65535)]=]
  [=[if ((unsigned int) v + 32768 > 65535)  // added unsigned: v can be near INT_MAX]=])

# The comment header's lengths come from the file; each is checked against
# the bytes the stream still holds before anything is allocated for it, so a
# damaged length fails at once instead of allocating gigabytes.
stb_vorbis_correct("bytes left in the stream"
  [=[static int start_decoder(vorb *f)
{]=]
  [=[// The bytes of the stream not read yet: no part of a packet is longer.
static uint32 stream_bytes_left(vorb *f)
{
   if (USE_MEMORY(f)) return (uint32) (f->stream_end - f->stream);
   #ifndef STB_VORBIS_NO_STDIO
   return f->stream_len - ((uint32) ftell(f->f) - f->f_start);
   #else
   return 0;
   #endif
}

static int start_decoder(vorb *f)
{]=])
stb_vorbis_correct("vendor length"
  [=[   len = get32_packet(f);
   f->vendor = (char*)setup_malloc(f, sizeof(char) * (len+1));]=]
  [=[   len = get32_packet(f);
   if (len < 0 || (uint32) len > stream_bytes_left(f)) return error(f, VORBIS_invalid_setup);  // damaged length
   f->vendor = (char*)setup_malloc(f, sizeof(char) * (len+1));]=])
stb_vorbis_correct("comment count"
  [=[   f->comment_list_length = get32_packet(f);
   f->comment_list = NULL;]=]
  [=[   f->comment_list_length = get32_packet(f);
   f->comment_list = NULL;
   if (f->comment_list_length < 0 || (uint32) f->comment_list_length > stream_bytes_left(f) / 4) {  // each takes 4 bytes at least
      f->comment_list_length = 0;
      return error(f, VORBIS_invalid_setup);
   }]=])
stb_vorbis_correct("comment length"
  [=[      len = get32_packet(f);
      f->comment_list[i] = (char*)setup_malloc(f, sizeof(char) * (len+1));]=]
  [=[      len = get32_packet(f);
      if (len < 0 || (uint32) len > stream_bytes_left(f)) {  // damaged length
         f->comment_list_length = i;
         return error(f, VORBIS_invalid_setup);
      }
      f->comment_list[i] = (char*)setup_malloc(f, sizeof(char) * (len+1));]=])

# When a comment allocation fails, the count must cover only the comments in
# place: closing frees that many entries of the list.
stb_vorbis_correct("comment list allocation"
  [=[if (f->comment_list == NULL)                  return error(f, VORBIS_outofmem);]=]
  [=[if (f->comment_list == NULL) { f->comment_list_length = 0; return error(f, VORBIS_outofmem); }  // nothing to free]=])
stb_vorbis_correct("comment allocation"
  [=[if (f->comment_list[i] == NULL)               return error(f, VORBIS_outofmem);]=]
  [=[if (f->comment_list[i] == NULL) { f->comment_list_length = i; return error(f, VORBIS_outofmem); }  // free only those set]=])

# A sparse codebook's code lengths are temporary, owned by no codebook: the
# damaged-setup exits after them free them too.
stb_vorbis_correct("sparse lengths, invalid length"
  [=[               if (lengths[j] == 32)
                  return error(f, VORBIS_invalid_setup);]=]
  [=[               if (lengths[j] == 32) {
                  if (c->sparse) setup_temp_free(f, lengths, 0);  // temporary: no codebook frees it
                  return error(f, VORBIS_invalid_setup);
               }]=])
stb_vorbis_correct("sparse lengths, invalid code"
  [=[         if (c->sparse) setup_temp_free(f, values, 0);]=]
  [=[         if (c->sparse) { setup_temp_free(f, values, 0); setup_temp_free(f, lengths, 0); }  // lengths are temporary too]=])

stb_vorbis_correct("sparse lengths, made dense"
  [=[         if (c->codeword_lengths == NULL) return error(f, VORBIS_outofmem);
         memcpy(c->codeword_lengths, lengths, c->entries);]=]
  [=[         if (c->codeword_lengths == NULL) { setup_temp_free(f, lengths, 0); return error(f, VORBIS_outofmem); }  // temporary
         memcpy(c->codeword_lengths, lengths, c->entries);]=])
stb_vorbis_correct("sparse lengths, tables not allocated"
  [=[            if (!c->codeword_lengths)           return error(f, VORBIS_outofmem);
            c->codewords = (uint32 *) setup_temp_malloc(f, sizeof(*c->codewords) * c->sorted_entries);
            if (!c->codewords)                  return error(f, VORBIS_outofmem);
            values = (uint32 *) setup_temp_malloc(f, sizeof(*values) * c->sorted_entries);
            if (!values)                        return error(f, VORBIS_outofmem);]=]
  [=[            if (c->codeword_lengths)
               c->codewords = (uint32 *) setup_temp_malloc(f, sizeof(*c->codewords) * c->sorted_entries);
            if (c->codewords)
               values = (uint32 *) setup_temp_malloc(f, sizeof(*values) * c->sorted_entries);
            if (!values) { setup_temp_free(f, lengths, 0); return error(f, VORBIS_outofmem); }  // the codebook frees the rest]=])
foreach(table sorted_codewords sorted_values)
  stb_vorbis_correct("sparse lengths, ${table} not allocated"
    "if (c->${table} == NULL) return error(f, VORBIS_outofmem);"
    "if (c->${table} == NULL) { if (c->sparse) { setup_temp_free(f, values, 0); setup_temp_free(f, lengths, 0); } return error(f, VORBIS_outofmem); }  // temporaries")
endforeach()

# Every byte of the stream is read with fgetc, which takes the stream's lock
# on each call: under msvcrt a critical section entered and left per byte,
# more than a tenth of the decoding time. A decoder's FILE is its own and is
# used by one thread at a time, so the unlocked read will do. It reads from
# the same stdio buffer, so ftell, fseek and fread keep seeing one position.
stb_vorbis_correct("unlocked byte read"
  [=[   int c = fgetc(z->f);
   if (c == EOF) { z->eof = TRUE; return 0; }]=]
  [=[   #ifdef _WIN32
   int c = _fgetc_nolock(z->f);  // unlocked: the stream is this decoder's alone
   #else
   int c = getc_unlocked(z->f);  // unlocked: the stream is this decoder's alone
   #endif
   if (c == EOF) { z->eof = TRUE; return 0; }]=])

file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/stb/stb_vorbis.h.new "${stb_vorbis_text}")
configure_file(${CMAKE_CURRENT_BINARY_DIR}/stb/stb_vorbis.h.new ${CMAKE_CURRENT_BINARY_DIR}/stb/stb_vorbis.h COPYONLY)
