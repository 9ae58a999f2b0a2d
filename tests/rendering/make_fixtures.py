#!/usr/bin/python3
"""Writes the rendering test objects into the folder given as argument."""
import sys

import numpy as np
from pydicom.dataset import Dataset, FileMetaDataset
from pydicom.encaps import encapsulate
from pydicom.sequence import Sequence
from pydicom.uid import ExplicitVRLittleEndian, generate_uid

CT = "1.2.840.10008.5.1.4.1.1.2"
ENHANCED_CT = "1.2.840.10008.5.1.4.1.1.2.1"
SC = "1.2.840.10008.5.1.4.1.1.7"
US = "1.2.840.10008.5.1.4.1.1.6.1"


def base(sop_class, modality, rows, columns, bits=16, signed=0, samples=1, photometric="MONOCHROME2"):
    ds = Dataset()
    ds.file_meta = FileMetaDataset()
    ds.file_meta.MediaStorageSOPClassUID = sop_class
    ds.SOPInstanceUID = generate_uid()
    ds.file_meta.MediaStorageSOPInstanceUID = ds.SOPInstanceUID
    ds.file_meta.TransferSyntaxUID = ExplicitVRLittleEndian
    ds.SOPClassUID = sop_class
    ds.Modality = modality
    ds.PatientName = "Render^Test"
    ds.StudyInstanceUID = generate_uid()
    ds.SeriesInstanceUID = generate_uid()
    ds.InstanceNumber = "1"
    ds.Rows = rows
    ds.Columns = columns
    ds.SamplesPerPixel = samples
    ds.PhotometricInterpretation = photometric
    ds.BitsAllocated = bits
    ds.BitsStored = bits
    ds.HighBit = bits - 1
    ds.PixelRepresentation = signed
    if samples == 3:
        ds.PlanarConfiguration = 0
    return ds


def save(ds, pixels, path):
    ds.PixelData = np.ascontiguousarray(pixels).tobytes()
    ds.save_as(path, write_like_original=False)


def gradient(rows, columns, low, high, dtype):
    y, x = np.mgrid[0:rows, 0:columns]
    values = low + (high - low) * (x + y * columns) / float(rows * columns - 1)
    return values.astype(dtype)


def axial(ds, orientation="1\\0\\0\\0\\1\\0"):
    ds.ImagePositionPatient = "-100\\-100\\25"
    ds.ImageOrientationPatient = orientation
    ds.SliceThickness = "2.5"
    ds.PixelSpacing = "0.5\\0.5"


def palette_colour(folder):
    ds = base(SC, "OT", 32, 64, bits=8, photometric="PALETTE COLOR")
    ramp = np.arange(256)
    for name, curve in (("Red", ramp), ("Green", 255 - ramp), ("Blue", (ramp * 7) % 256)):
        setattr(ds, name + "PaletteColorLookupTableDescriptor", [256, 0, 16])
        setattr(ds, name + "PaletteColorLookupTableData", (curve * 257).astype("<u2").tobytes())
    save(ds, gradient(32, 64, 0, 255, np.uint8), folder + "/palette_colour.dcm")


def voi_lut_only(folder):
    ds = base(CT, "CT", 64, 64, bits=16)
    ds.BitsStored = 12
    ds.HighBit = 11
    lut = Dataset()
    lut.LUTDescriptor = [4096, 0, 12]
    lut.LUTData = (np.sqrt(np.arange(4096) / 4095.0) * 4095).astype("<u2").tobytes()
    ds.VOILUTSequence = Sequence([lut])
    save(ds, gradient(64, 64, 0, 4095, np.uint16), folder + "/voi_lut_only.dcm")


def unsigned_high(folder):
    ds = base(CT, "CT", 64, 64, bits=16)
    ds.WindowCenter = "48000"
    ds.WindowWidth = "20000"
    save(ds, gradient(64, 64, 30000, 65535, np.uint16), folder + "/unsigned_high.dcm")


def fractional_slope(folder):
    ds = base(CT, "PT", 64, 64, bits=16)
    ds.RescaleSlope = "0.01"
    ds.RescaleIntercept = "-20"
    ds.WindowCenter = "30.5"
    ds.WindowWidth = "60.8"
    pixels = gradient(64, 64, 0, 10000, np.uint16)
    save(ds, pixels, folder + "/slope_0_01.dcm")
    # The same greys in whole numbers (values and window times 100, the
    # window's 0.5 and 1 offsets kept): DCMTK rounds rescaled values to integers.
    reference = base(CT, "PT", 64, 64, bits=16)
    reference.RescaleSlope = "1"
    reference.RescaleIntercept = "-2000"
    reference.WindowCenter = "3000.5"
    reference.WindowWidth = "5981"
    save(reference, pixels, folder + "/slope_0_01_reference.dcm")


def multi_frame(folder):
    ds = base(SC, "OT", 48, 40, bits=16, signed=1)
    ds.NumberOfFrames = 3
    ds.WindowCenter = "0"
    ds.WindowWidth = "2000"
    frames = [gradient(48, 40, -1000 + 300 * i, 900 - 200 * i, np.int16) for i in range(3)]
    save(ds, np.stack(frames), folder + "/multi_frame.dcm")


def enhanced_pair(folder):
    pixels = np.stack([gradient(40, 50, 0 + 100 * i, 2000 - 100 * i, np.int16) for i in range(3)])
    ds = base(ENHANCED_CT, "CT", 40, 50, bits=16, signed=1)
    ds.NumberOfFrames = 3
    shared = Dataset()
    measures = Dataset()
    measures.PixelSpacing = "0.7\\0.5"
    measures.SliceThickness = "1.5"
    transformation = Dataset()
    transformation.RescaleIntercept = "-1024"
    transformation.RescaleSlope = "1"
    transformation.RescaleType = "HU"
    voi = Dataset()
    voi.WindowCenter = "40"
    voi.WindowWidth = "400"
    shared.PixelMeasuresSequence = Sequence([measures])
    shared.PixelValueTransformationSequence = Sequence([transformation])
    shared.FrameVOILUTSequence = Sequence([voi])
    ds.SharedFunctionalGroupsSequence = Sequence([shared])
    per_frame = []
    for i in range(3):
        item = Dataset()
        position = Dataset()
        position.ImagePositionPatient = "0\\0\\%d" % i
        orientation = Dataset()
        orientation.ImageOrientationPatient = "1\\0\\0\\0\\1\\0"
        item.PlanePositionSequence = Sequence([position])
        item.PlaneOrientationSequence = Sequence([orientation])
        per_frame.append(item)
    ds.PerFrameFunctionalGroupsSequence = Sequence(per_frame)
    save(ds, pixels, folder + "/enhanced_ct.dcm")

    classic = base(SC, "CT", 40, 50, bits=16, signed=1)
    classic.NumberOfFrames = 3
    classic.RescaleIntercept = "-1024"
    classic.RescaleSlope = "1"
    classic.WindowCenter = "40"
    classic.WindowWidth = "400"
    save(classic, pixels, folder + "/classic_ct.dcm")


def annotation_objects(folder):
    ct = base(CT, "CT", 512, 512, bits=16, signed=1)
    axial(ct)
    ct.WindowCenter = "0"
    ct.WindowWidth = "1000"
    ct.SeriesDescription = "Ruler"
    save(ct, np.zeros((512, 512), np.int16), folder + "/spacing_0_5.dcm")

    sagittal = base(CT, "CT", 256, 256, bits=16, signed=1)
    axial(sagittal, "0\\1\\0\\0\\0\\-1")
    sagittal.WindowCenter = "0"
    sagittal.WindowWidth = "1000"
    save(sagittal, np.zeros((256, 256), np.int16), folder + "/sagittal.dcm")

    us = base(US, "US", 256, 256, bits=8)
    axial(us)
    us.InstanceNumber = "7"
    us.NumberOfSeriesRelatedInstances = "5"
    save(us, np.zeros((256, 256), np.uint8), folder + "/ultrasound.dcm")

    numbered = base(CT, "CT", 256, 256, bits=16, signed=1)
    axial(numbered)
    numbered.InstanceNumber = "7"
    numbered.NumberOfSeriesRelatedInstances = "5"
    numbered.WindowCenter = "0"
    numbered.WindowWidth = "1000"
    save(numbered, np.zeros((256, 256), np.int16), folder + "/image_7_of_5.dcm")


def wider_samples(folder):
    # 1-bit, 3 frames of 7 x 5 (35 bits: frames 2 and 3 start inside a byte),
    # each a different pattern.
    bits = base(SC, "OT", 5, 7, bits=1)
    bits.NumberOfFrames = 3
    y, x = np.mgrid[0:5, 0:7]
    frames = [(x + y) % 2, (x < 3) | (y == 4), (x * y) % 3 == 1]
    packed = np.packbits(np.concatenate([f.astype(np.uint8).ravel() for f in frames]), bitorder="little")
    save(bits, packed, folder + "/one_bit_frames.dcm")

    # 32-bit grey of 2 frames with values past the signed range, a rescale
    # and a window of its own.
    dose = base(SC, "OT", 24, 32, bits=32)
    dose.NumberOfFrames = 2
    dose.RescaleSlope = "0.0001"
    dose.RescaleIntercept = "-100"
    dose.WindowCenter = "300000"
    dose.WindowWidth = "250000"
    first = gradient(24, 32, 2_000_000_000, 4_200_000_000, np.uint32)
    save(dose, np.stack([first, first[::-1]]), folder + "/grey_32bit.dcm")

    # 16-bit colour with 12 bits stored, random samples.
    colour = base(SC, "OT", 16, 24, bits=16, samples=3, photometric="RGB")
    colour.BitsStored = 12
    colour.HighBit = 11
    save(colour, np.random.default_rng(7).integers(0, 4096, (16, 24, 3)).astype("<u2"), folder + "/colour_12bit.dcm")


def unsupported(folder):
    one_bit = base(SC, "OT", 16, 16, bits=1)
    one_bit.BitsStored = 1
    one_bit.HighBit = 0
    save(one_bit, np.zeros(32, np.uint8), folder + "/one_bit.dcm")

    no_pixels = base(SC, "OT", 16, 16, bits=8)
    no_pixels.save_as(folder + "/no_pixels.dcm", write_like_original=False)

    # A parametric map: Float Pixel Data, no Pixel Data.
    floats = base("1.2.840.10008.5.1.4.1.1.30", "OT", 4, 4, bits=32)
    del floats.BitsStored, floats.HighBit, floats.PixelRepresentation
    floats.FloatPixelData = np.linspace(0, 1, 16, dtype="<f4").tobytes()
    floats.save_as(folder + "/float_pixels.dcm", write_like_original=False)

    video = base(SC, "OT", 16, 16, bits=8)
    video.file_meta.TransferSyntaxUID = "1.2.840.10008.1.2.4.100"  # MPEG2 Main Profile
    video.PixelData = encapsulate([bytes(64)])
    video["PixelData"].is_undefined_length = True
    video["PixelData"].VR = "OB"
    video.is_little_endian = True
    video.is_implicit_VR = False
    video.save_as(folder + "/video.dcm", write_like_original=False)


def ybr_partial(folder):
    # Colour in partial-range YCbCr (ITU-R BT.601: Y 16 to 235, Cb and Cr 16
    # to 240) from an RGB ramp, each pair of pixels of one chroma: held 4:2:2
    # (Y1 Y2 Cb Cr for each pair), and in three samples a pixel labelled
    # 4:2:0, which then holds the same colours.
    rows, columns = 32, 48
    y, x = np.mgrid[0:rows, 0:columns]
    red, green, blue = x * 255.0 / (columns - 1), y * 255.0 / (rows - 1), (x + y) * 3 % 256.0
    luma = 16 + (65.481 * red + 128.553 * green + 24.966 * blue) / 255
    blue_difference = 128 + (-37.797 * red - 74.203 * green + 112.0 * blue) / 255
    red_difference = 128 + (112.0 * red - 93.786 * green - 18.214 * blue) / 255
    luma = np.clip(np.rint(luma), 0, 255).astype(np.uint8)
    # One chroma for each pair: the left pixel's.
    chroma = [np.repeat(np.clip(np.rint(c[:, 0::2]), 0, 255).astype(np.uint8), 2, axis=1)
              for c in (blue_difference, red_difference)]
    pairs = np.stack([luma[:, 0::2], luma[:, 1::2], chroma[0][:, 0::2], chroma[1][:, 0::2]], axis=-1)
    save(base(SC, "OT", rows, columns, bits=8, samples=3, photometric="YBR_PARTIAL_422"), pairs,
         folder + "/ybr_partial_422.dcm")
    save(base(SC, "OT", rows, columns, bits=8, samples=3, photometric="YBR_PARTIAL_420"),
         np.stack([luma, chroma[0], chroma[1]], axis=-1), folder + "/ybr_partial_420.dcm")


def cut_jpeg2000(folder):
    # 693_J2KI with its code stream cut in half: the file reads, the frame does not decode.
    import os
    import pydicom
    from pydicom.encaps import generate_pixel_data_frame
    source = os.path.join(os.path.dirname(pydicom.__file__), "data", "test_files", "693_J2KI.dcm")
    ds = pydicom.dcmread(source)
    frame = next(generate_pixel_data_frame(ds.PixelData))
    ds.PixelData = encapsulate([frame[: len(frame) // 2]])
    ds.save_as(folder + "/cut_j2k.dcm")


if __name__ == "__main__":
    target = sys.argv[1]
    for make in (palette_colour, voi_lut_only, unsigned_high, fractional_slope, multi_frame, enhanced_pair,
                 annotation_objects, wider_samples, unsupported, ybr_partial, cut_jpeg2000):
        make(target)
