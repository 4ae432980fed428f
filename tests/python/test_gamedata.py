# SPDX-License-Identifier: MIT
"""The Python module against the programs: the same streams as kelp, the
same discs and archives as discpack and arcpack, their messages as
exceptions, and the README's recipes run as written."""
import os
import re
import subprocess
from pathlib import Path

import pytest

import gamedata

BUILD = Path(os.environ["GAMEDATA_BUILD"])
SOURCE = Path(os.environ["GAMEDATA_SOURCE"])
SAMPLE_TREE = SOURCE / "sample" / "tree"


def run(*args, **kwargs):
    return subprocess.run([str(a) for a in args], check=True, capture_output=True, **kwargs)


def tree_of(root):
    root = Path(root)
    return {str(p.relative_to(root)): (p.read_bytes() if p.is_file() else None)
            for p in sorted(root.rglob("*"))}


@pytest.fixture
def disc(tmp_path):
    path = tmp_path / "sample.iso"
    run(BUILD / "tests" / "make_image", SAMPLE_TREE, path)
    return path


@pytest.fixture
def archive(tmp_path):
    path = tmp_path / "sample.szs"
    run(BUILD / "arcpack", "build", SAMPLE_TREE, path, "-q")
    return path


def test_streams_are_kelps(tmp_path):
    data = (b"the same words again, " * 300) + bytes(range(256)) * 4
    source = tmp_path / "data"
    source.write_bytes(data)
    for module, flags in ((gamedata.yaz0, []), (gamedata.yay0, ["--format=yay0"])):
        for best in (False, True):
            kelp = run(BUILD / "kelp", "-c", *flags, *(["--best"] if best else []), source).stdout
            told = []
            ours = module.compress(data, best=best, progress=lambda d, t: told.append(d))
            assert best or told
            assert ours == kelp
            assert module.decompress(ours) == data
    assert gamedata.detect(gamedata.yay0.compress(data)) == "Yay0"
    assert gamedata.detect(b"plain words") is None


def test_failures_raise_the_programs_messages(tmp_path):
    with pytest.raises(gamedata.Error, match="shorter than the 16-byte header"):
        gamedata.yaz0.decompress(b"Yaz0xxxx")
    with pytest.raises(gamedata.Error, match="cannot open image"):
        gamedata.Disc(tmp_path / "missing.iso")
    hostile = tmp_path / "hostile.rvz"
    hostile.write_bytes(b"RVZ\x01" + bytes(4000))
    with pytest.raises(gamedata.Error, match="SHA-1"):
        gamedata.Disc(hostile)
    with pytest.raises(gamedata.Error, match="not a RARC, U8 or SARC"):
        gamedata.Archive(b"junk that is no archive")


def test_disc(disc, tmp_path):
    listing = run(BUILD / "discpack", "list", disc).stdout.decode().split()
    with gamedata.Disc(disc) as d:
        assert [e.path for e in d.files()] == listing
        assert d.header["game_code"] == b"GTST"
        assert d.read("/readme.txt") == (SAMPLE_TREE / "readme.txt").read_bytes()
        assert set(d.system_files()) == {"boot.bin", "bi2.bin", "apploader.img", "main.dol",
                                         "fst.bin"}
        told = []
        d.extract(tmp_path / "out", progress=lambda done, total: told.append((done, total)))
        assert told and told[-1][0] == told[-1][1] > 0
        d.extract(tmp_path / "one", paths=["/readme.txt"])
    assert tree_of(tmp_path / "one") == {"readme.txt": (SAMPLE_TREE / "readme.txt").read_bytes()}
    assert tree_of(tmp_path / "out") == tree_of(SAMPLE_TREE)
    told = []
    gamedata.convert(disc, tmp_path / "d.rvz", format="rvz",
                     progress=lambda done, total: told.append((done, total)))
    assert told and told[-1][0] == told[-1][1] == disc.stat().st_size
    assert gamedata.Disc(tmp_path / "d.rvz").container["format"] == "RVZ"
    gamedata.convert(tmp_path / "d.rvz", tmp_path / "back.iso", format="iso")
    assert (tmp_path / "back.iso").read_bytes() == disc.read_bytes()
    gamedata.Disc.rebuild(tmp_path / "out", tmp_path / "rebuilt.iso", from_=disc)
    assert (tmp_path / "rebuilt.iso").read_bytes() == disc.read_bytes()


def test_archive_edits_keep_what_arcpack_keeps(archive, tmp_path):
    a = gamedata.Archive(archive)
    assert a.format == "RARC" and a.compression == "Yaz0"
    paths = [e.path for e in a]
    assert "/readme.txt" in paths
    a.replace("readme.txt", b"replaced")
    a.add("/new.txt", b"added")
    with pytest.raises(gamedata.Error, match="no such file"):
        a.replace("/missing.txt", b"x")
    a.save(tmp_path / "edited.szs")
    run(BUILD / "arcpack", "extract", tmp_path / "edited.szs", "-C", tmp_path / "x")
    assert (tmp_path / "x" / "readme.txt").read_bytes() == b"replaced"
    assert (tmp_path / "x" / "new.txt").read_bytes() == b"added"
    assert a.to_bytes() == (tmp_path / "edited.szs").read_bytes()
    # Unchanged, the archive comes back as it was.
    assert gamedata.Archive(archive).to_bytes() == archive.read_bytes()
    assert gamedata.Archive(a.to_bytes(compress="none")).compression == "none"


def test_sarc_archives_edit_as_the_others(tmp_path):
    path = tmp_path / "pack.sarc"
    run(BUILD / "arcpack", "build", SAMPLE_TREE, path, "--format=sarc", "--endian=little", "-q")
    a = gamedata.Archive(path)
    assert a.format == "SARC" and a.compression == "none"
    assert gamedata.detect(path.read_bytes()) == "SARC"
    assert a.to_bytes() == path.read_bytes()
    a.replace("readme.txt", b"replaced in a SARC")
    a.save(tmp_path / "edited.sarc")
    info = run(BUILD / "arcpack", "info", tmp_path / "edited.sarc").stdout.decode()
    assert "little-endian" in info
    assert gamedata.Archive(tmp_path / "edited.sarc").read("/readme.txt") == b"replaced in a SARC"


def recipes():
    """The README's Scripting recipes, as Python functions."""
    text = (SOURCE / "README.md").read_text()
    section = text.split("## Scripting", 1)[1].split("\n## ", 1)[0]
    namespace = {}
    for block in re.findall(r"```python\n(.*?)```", section, re.S):
        exec(block, namespace)
    return namespace


def test_readme_recipes(disc, archive, tmp_path):
    namespace = recipes()
    # A disc holding an archive: the recipe replaces a file inside it.
    tree = tmp_path / "tree"
    gamedata.Disc(disc).extract(tree)
    (tree / "stage.szs").write_bytes(archive.read_bytes())
    run(BUILD / "discpack", "build", tree, tmp_path / "with.iso", "--from", disc, "-q",
        "--force")
    namespace["replace_in_archives"](tmp_path / "with.iso", tmp_path / "mod.iso", "readme.txt",
                                     b"modded")
    modded = gamedata.Disc(tmp_path / "mod.iso").read("/stage.szs")
    assert gamedata.Archive(modded).read("/readme.txt") == b"modded"
    large = namespace["large_files"](disc, 100)
    assert large and all(size > 100 for _, size in large)
    folder = tmp_path / "folder"
    folder.mkdir()
    (folder / "a.bin").write_bytes(b"abc" * 1000)
    namespace["recompress_folder"](folder)
    assert gamedata.yaz0.decompress((folder / "a.bin.szs").read_bytes()) == b"abc" * 1000
