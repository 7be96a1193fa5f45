/* The GBK glyph image, carried in this image's own flash until the loader copies it
 * into the SPI flash. GLYPH_IMAGE_FILE (a quoted path) comes from the build. */
#define GLYPH_IMAGE_BYTES (94 * 94 * 32)

  .section .rodata.glyph_image, "a", %progbits
  .balign 4
  .global GlyphImage
  .type GlyphImage, %object
GlyphImage:
  .incbin GLYPH_IMAGE_FILE
  .global GlyphImageEnd
GlyphImageEnd:
  .size GlyphImage, GlyphImageEnd - GlyphImage

  .if (GlyphImageEnd - GlyphImage) - GLYPH_IMAGE_BYTES
  .error "the glyph image is not 282752 bytes (94 x 94 records of 32); rebuild it with make glyphs"
  .endif
