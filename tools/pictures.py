"""Pictures of the demo host: PNG files of the player's texture, and one contact sheet of them.

Standard library only (zlib and struct), for Python 2.7 and 3. Pixels are RGBA8 rows top to
bottom with straight alpha, as PNG colour type 6 wants them.
"""
import struct
import zlib

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
COMPRESSION_LEVEL = 6  # fixed, so that the same pixels always give the same bytes


def rgba_from_bgra(bgra):
    """The texture's BGRA bytes as RGBA: blue and red trade places."""
    rgba = bytearray(bgra)
    rgba[0::4] = bgra[2::4]
    rgba[2::4] = bgra[0::4]
    return rgba


def _chunk(tag, data):
    crc = zlib.crc32(tag + data) & 0xFFFFFFFF
    return struct.pack(">I", len(data)) + tag + data + struct.pack(">I", crc)


def png_bytes(width, height, rgba):
    """An RGBA8 PNG: every row with filter type 0, one IDAT chunk."""
    stride = width * 4
    data = bytes(rgba)
    rows = b"".join(b"\x00" + data[row * stride:(row + 1) * stride] for row in range(height))
    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return (PNG_SIGNATURE + _chunk(b"IHDR", header) + _chunk(b"IDAT", zlib.compress(rows, COMPRESSION_LEVEL)) +
            _chunk(b"IEND", b""))


def write_png(path, width, height, rgba):
    with open(path, "wb") as out:
        out.write(png_bytes(width, height, rgba))


class Picture(object):
    """RGBA8 pixels with their size."""

    def __init__(self, width, height, rgba):
        self.width = width
        self.height = height
        self.rgba = rgba

    def row(self, index):
        stride = self.width * 4
        return self.rgba[index * stride:(index + 1) * stride]

    def shrunk(self, factor):
        """Every factor-th pixel of every factor-th row (nearest neighbour)."""
        if factor <= 1:
            return self
        width = (self.width + factor - 1) // factor
        height = (self.height + factor - 1) // factor
        out = bytearray(width * height * 4)
        for y in range(height):
            source = self.row(y * factor)
            target = y * width * 4
            for channel in range(4):
                out[target + channel:target + width * 4:4] = source[channel::4 * factor]
        return Picture(width, height, out)


# A 3x5 pixel font for the labels under the thumbnails: digits, the point and "s".
GLYPHS = {
    "0": ("111", "101", "101", "101", "111"),
    "1": ("010", "110", "010", "010", "111"),
    "2": ("111", "001", "111", "100", "111"),
    "3": ("111", "001", "111", "001", "111"),
    "4": ("101", "101", "111", "001", "001"),
    "5": ("111", "100", "111", "001", "111"),
    "6": ("111", "100", "111", "101", "111"),
    "7": ("111", "001", "001", "001", "001"),
    "8": ("111", "101", "111", "101", "111"),
    "9": ("111", "101", "111", "001", "111"),
    ".": ("000", "000", "000", "000", "010"),
    "s": ("000", "011", "100", "001", "110"),
}
GLYPH_WIDTH = 3
GLYPH_HEIGHT = 5


class ContactSheet(object):
    """Thumbnails in a grid on an opaque background, each with its label underneath. The
    thumbnails keep their alpha, so a viewer shows the video's transparency as it shows any
    transparent image."""

    COLUMNS = 4
    LARGEST_THUMBNAIL = (320, 240)  # larger pictures are shrunk by a whole factor to fit
    GAP = 8
    LABEL_SCALE = 2
    LABEL_HEIGHT = GLYPH_HEIGHT * LABEL_SCALE + 6
    BACKGROUND = (40, 40, 40, 255)
    INK = (235, 235, 235, 255)

    @classmethod
    def shrink_factor(cls, width, height):
        largest_width, largest_height = cls.LARGEST_THUMBNAIL
        return max(1, -(-width // largest_width), -(-height // largest_height))

    @classmethod
    def thumbnail(cls, picture):
        return picture.shrunk(cls.shrink_factor(picture.width, picture.height))

    def __init__(self, thumbnails):
        """thumbnails: (label, Picture) pairs, all of one size."""
        self.thumbnails = thumbnails
        first = thumbnails[0][1]
        widest_label = max(len(label) for label, _ in thumbnails) * (GLYPH_WIDTH + 1) * self.LABEL_SCALE
        self.cell_width = max(first.width, widest_label)
        self.cell_height = first.height + self.LABEL_HEIGHT
        self.columns = min(self.COLUMNS, len(thumbnails))
        self.rows = -(-len(thumbnails) // self.columns)
        self.width = self.columns * (self.cell_width + self.GAP) + self.GAP
        self.height = self.rows * (self.cell_height + self.GAP) + self.GAP
        self.rgba = bytearray(self.BACKGROUND) * (self.width * self.height)

    def compose(self):
        for index, (label, picture) in enumerate(self.thumbnails):
            left = self.GAP + (index % self.columns) * (self.cell_width + self.GAP)
            top = self.GAP + (index // self.columns) * (self.cell_height + self.GAP)
            self._paste(picture, left, top)
            self._write(label, left, top + picture.height + 3)
        return Picture(self.width, self.height, self.rgba)

    def _offset(self, x, y):
        return (y * self.width + x) * 4

    def _paste(self, picture, left, top):
        for y in range(picture.height):
            start = self._offset(left, top + y)
            self.rgba[start:start + picture.width * 4] = picture.row(y)

    def _write(self, text, left, top):
        scale = self.LABEL_SCALE
        ink = bytearray(self.INK) * scale
        for position, character in enumerate(text):
            glyph = GLYPHS.get(character)
            if glyph is None:
                continue
            glyph_left = left + position * (GLYPH_WIDTH + 1) * scale
            for glyph_row, bits in enumerate(glyph):
                for glyph_column, bit in enumerate(bits):
                    if bit != "1":
                        continue
                    x = glyph_left + glyph_column * scale
                    for dy in range(scale):
                        start = self._offset(x, top + glyph_row * scale + dy)
                        self.rgba[start:start + scale * 4] = ink
