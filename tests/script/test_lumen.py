"""The host texture LumTextureRes as scripts see it."""
import lumen
import scripttest
import vire


class Textures(scripttest.HostTestCase):
    def test_new_texture_has_its_size_and_zero_pixels(self):
        texture = lumen.LumTextureRes(3, 2)
        self.assertEqual((texture.width, texture.height), (3, 2))
        self.assertEqual(texture.pixels(), b"\0" * 24)
        self.assertEqual(texture.average_colour, (0.0, 0.0, 0.0, 0.0))
        self.assertEqual(texture.writes, 0)
        self.assertIs(texture.valid, True)
        self.assertEqual(vire.memory()["LumTextureRes::m_pixels"], (1, 24))

    def test_validity_can_be_switched_off_and_on(self):
        texture = lumen.LumTextureRes(1, 1)
        texture.valid = False
        self.assertIs(texture.valid, False)
        texture.valid = True
        self.assertIs(texture.valid, True)
        with self.assertRaises(TypeError):
            texture.valid = "no"

    def test_size_is_read_only_and_checked(self):
        texture = lumen.LumTextureRes(0, 0)
        self.assertEqual(texture.pixels(), b"")
        for name in ("width", "height", "writes", "average_colour"):
            with self.assertRaises(AttributeError):
                setattr(texture, name, 1)
        with self.assertRaises(ValueError):
            lumen.LumTextureRes(-1, 4)
        with self.assertRaises(MemoryError):
            lumen.LumTextureRes(65536, 65536)
        with self.assertRaises(TypeError):
            lumen.LumTextureRes(4)
        with self.assertRaises(TypeError):
            lumen.LumTextureRes(4, "4")

    def test_pixel_storage_failure_raises_memory_error(self):
        vire.fail_allocations("LumTextureRes::m_pixels", 1)
        with self.assertRaises(MemoryError):
            lumen.LumTextureRes(2, 2)


if __name__ == "__main__":
    scripttest.main()
