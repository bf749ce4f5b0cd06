"""The screenshot readings the desktop checks decide by: an icon's contrast against the panel,
where something appeared, where a page is drawn, and the lines of a menu. Synthetic pictures with known answers.
Run: python3 -m unittest discover -s e2e/desktops -p 'test_*.py'"""

import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from common import GdkPixbuf, GLib, Picture, Rect, changed_box, contrast_ratio, \
    glyph_contrast, icon_contrast, match_offset, menu_lines  # noqa: E402
from kde import leftmost_change  # noqa: E402

BLACK, WHITE, PANEL_LIGHT = (0, 0, 0), (255, 255, 255), (246, 245, 244)
MAGENTA, MENU_TEXT, SEPARATOR = (255, 0, 255), (46, 52, 54), (220, 220, 220)


class Canvas:
    """A picture drawn with filled rectangles, saved as PNG and read back as a Picture."""

    def __init__(self, width, height, fill):
        self.width, self.height = width, height
        self.rows = [[fill] * width for _ in range(height)]

    def fill(self, rect, rgb):
        for y in range(rect.y, rect.y + rect.height):
            for x in range(rect.x, rect.x + rect.width):
                self.rows[y][x] = rgb
        return self

    def picture(self, directory):
        data = bytes(c for row in self.rows for rgb in row for c in rgb)
        pixbuf = GdkPixbuf.Pixbuf.new_from_bytes(GLib.Bytes.new(data), GdkPixbuf.Colorspace.RGB,
                                                 False, 8, self.width, self.height,
                                                 self.width * 3)
        path = os.path.join(directory, f"{id(self)}.png")
        pixbuf.savev(path, "png", [], [])
        return Picture(path)


class PixelReadings(unittest.TestCase):
    def setUp(self):
        self._dir = tempfile.TemporaryDirectory()
        self.dir = self._dir.name

    def tearDown(self):
        self._dir.cleanup()

    def test_contrast_ratio_follows_wcag(self):
        for a, b, low, high in [
            (BLACK, WHITE, 20.9, 21.0),
            (WHITE, BLACK, 20.9, 21.0),      # symmetric
            (BLACK, BLACK, 1.0, 1.0),
            ((26, 26, 26), BLACK, 1.1, 1.3),  # a dark panel and a black glyph
            ((118, 118, 118), WHITE, 4.5, 4.6),  # the grey WCAG puts at 4.5:1 on white
        ]:
            with self.subTest(a=a, b=b):
                self.assertTrue(low <= contrast_ratio(a, b) <= high, contrast_ratio(a, b))

    def test_icon_contrast_counts_changed_pixels_that_stand_out(self):
        area = Rect(0, 0, 60, 30)
        glyph = Rect(20, 5, 10, 20)  # 200 pixels
        for name, panel, ink, size, visible in [
            ("black glyph on a light panel", PANEL_LIGHT, BLACK, glyph, True),
            ("black glyph on a black bar", BLACK, BLACK, glyph, False),
            ("black glyph on a dark panel", (26, 26, 26), BLACK, glyph, False),
            ("light glyph on a black bar", BLACK, (230, 230, 230), glyph, True),
            ("a few pixels are a dot, not a glyph", PANEL_LIGHT, BLACK, Rect(5, 5, 3, 3), False),
        ]:
            with self.subTest(name):
                before = Canvas(60, 30, panel).picture(self.dir)
                after = Canvas(60, 30, panel).fill(size, ink).picture(self.dir)
                reading = icon_contrast(before, after, area)
                self.assertEqual(reading.visible, visible, str(reading))
                self.assertEqual(reading.background, panel)

    def test_icon_contrast_ignores_what_was_there_before(self):
        # A dark clock already on the panel is not the app's icon.
        panel = Canvas(60, 30, PANEL_LIGHT).fill(Rect(40, 5, 15, 20), BLACK)
        before = panel.picture(self.dir)
        reading = icon_contrast(before, panel.picture(self.dir), Rect(0, 0, 60, 30))
        self.assertEqual(reading.pixels, 0)

    def test_changed_box_bounds_what_appeared_inside_the_area(self):
        before = Canvas(80, 40, BLACK).picture(self.dir)
        after = Canvas(80, 40, BLACK).fill(Rect(50, 4, 22, 22), (1, 1, 1)) \
            .fill(Rect(0, 35, 10, 5), WHITE).picture(self.dir)
        self.assertEqual(changed_box(before, after, Rect(40, 0, 40, 30)), Rect(50, 4, 22, 22))
        self.assertIsNone(changed_box(before, before, Rect(0, 0, 80, 40)))

    def test_glyph_contrast_counts_every_pixel_where_the_icon_is(self):
        panel_rect, icon = Rect(0, 0, 120, 32), Rect(80, 8, 16, 16)
        for name, panel, ink, visible in [
            ("black glyph on the black top bar", BLACK, BLACK, False),
            ("dark grey glyph on the black top bar", BLACK, (40, 40, 40), False),
            ("light glyph on the black top bar", BLACK, (230, 230, 230), True),
            ("black glyph on a light panel", PANEL_LIGHT, BLACK, True),
        ]:
            with self.subTest(name):
                picture = Canvas(120, 32, panel).fill(Rect(84, 10, 8, 12), ink) \
                    .picture(self.dir)
                reading = glyph_contrast(picture, icon, panel_rect)
                self.assertEqual(reading.visible, visible, str(reading))
                self.assertEqual(reading.background, panel)

    def test_match_offset_finds_the_page_inside_the_window(self):
        page = Canvas(60, 40, WHITE).fill(Rect(5, 5, 30, 6), MENU_TEXT) \
            .fill(Rect(0, 30, 60, 10), MAGENTA)
        page_picture = page.picture(self.dir)
        screen = Canvas(200, 120, PANEL_LIGHT)
        for y, row in enumerate(page.rows):  # the page drawn at 70,45, inside a frame
            screen.rows[45 + y][70:130] = row
        screen_picture = screen.picture(self.dir)
        window = Rect(66, 30, 70, 60)
        difference, x, y = match_offset(screen_picture, page_picture, window, stride=1)
        self.assertEqual((x, y), (70, 45))
        self.assertLess(difference, 1.0)
        # Another screen in the same window is far from the page.
        other = Canvas(200, 120, BLACK).picture(self.dir)
        self.assertGreater(match_offset(other, page_picture, window, stride=1)[0], 14)
        # A window partly off the screen cannot show the whole page.
        self.assertEqual(match_offset(screen_picture, page_picture, Rect(170, 100, 70, 60),
                                      stride=1), (255.0, 0, 0))

    def test_leftmost_change_is_the_first_item_of_the_tray(self):
        area = Rect(0, 0, 100, 30)
        for name, drawn, expected in [
            ("one icon", [Rect(20, 5, 16, 16)], Rect(20, 5, 16, 16)),
            ("a neighbour's edge redrawn 3 columns away belongs to it",
             [Rect(20, 5, 16, 16), Rect(39, 10, 2, 4)], Rect(20, 5, 21, 16)),
            ("a second item past a gap is left out",
             [Rect(20, 5, 16, 16), Rect(50, 5, 16, 16)], Rect(20, 5, 16, 16)),
            ("a change of a few levels is no change", [], None),
        ]:
            with self.subTest(name):
                before = Canvas(100, 30, PANEL_LIGHT)
                after = Canvas(100, 30, PANEL_LIGHT).fill(Rect(70, 2, 5, 5), (240, 240, 240))
                for rect in drawn:
                    after.fill(rect, BLACK)
                self.assertEqual(leftmost_change(before.picture(self.dir),
                                                 after.picture(self.dir), area), expected)

    def test_menu_lines_are_found_top_to_bottom(self):
        pointer = (290, 10)
        for name, behind in [("over a light window", PANEL_LIGHT), ("over magenta", MAGENTA)]:
            with self.subTest(name):
                screen = Canvas(300, 200, behind)
                before = screen.picture(self.dir)
                screen.fill(Rect(150, 20, 140, 90), WHITE)
                # Three labels, one with descenders a few rows below its line, and a separator
                # line between the second and the third.
                screen.fill(Rect(170, 30, 80, 9), MENU_TEXT).fill(Rect(180, 43, 6, 2), MENU_TEXT)
                screen.fill(Rect(170, 55, 60, 9), MENU_TEXT)
                screen.fill(Rect(152, 72, 136, 1), SEPARATOR)
                screen.fill(Rect(170, 82, 90, 9), MENU_TEXT)
                # A clock ticking in a window below the menu changed too.
                screen.fill(Rect(160, 150, 30, 10), MENU_TEXT)
                lines = menu_lines(before, screen.picture(self.dir), pointer)
                self.assertEqual([y for _x, y in lines], [37, 59, 86])
                self.assertTrue(all(150 < x < 290 for x, _y in lines), lines)

    def test_no_menu_means_no_lines(self):
        before = Canvas(100, 100, PANEL_LIGHT).picture(self.dir)
        self.assertEqual(menu_lines(before, before, (50, 50)), [])


if __name__ == "__main__":
    unittest.main()
