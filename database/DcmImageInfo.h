#pragma once

#include <QByteArray>

#include <array>
#include <cstdint>

// Description of an image as image loading reads it from the data set. The
// stores never touch it; every number starts at zero.
struct DcmImageInfo
{
    virtual ~DcmImageInfo() = default;

    float sliceThickness = 0;
    std::array<double, 3> imagePosition {};
    std::array<double, 6> imageOrientation {}; // row direction, then column direction
    float windowCenter = 0;
    float windowWidth = 0;
    std::int32_t smallestPixelValue = 0;
    std::uint32_t largestPixelValue = 0;
    float rescaleIntercept = 0;
    float rescaleSlope = 0;
    std::array<double, 2> pixelSpacing {};
    std::uint16_t samplesPerPixel = 0;
    std::uint16_t bitsStored = 0;
    std::int32_t pixelRepresentation = 0; // 0 unsigned
    float sliceLocation = 0;
    bool hasSliceLocation = false;
    double slicePosition = 0; // position along the slice normal
    bool hasPosition = false; // position and orientation were both read
    double repetitionTime = 0;
    double echoTime = 0;
    int seriesImageCount = 0;
};

// Pixel description and window of the first frame of a multi-frame object.
struct DcmImageFrameInfo
{
    virtual ~DcmImageFrameInfo() = default;

    float sliceThickness = 0;
    std::array<double, 3> imagePosition {};
    std::array<double, 6> imageOrientation {};
    float windowCenter = 0;
    float windowWidth = 0;
    float reserved1 = 0;
    float reserved2 = 0;
    float rescaleIntercept = 0;
    float rescaleSlope = 0;
    std::array<double, 2> pixelSpacing {};
};

// One loaded frame in its final form. imageInfo points into the owning
// DicomObject: a frame must not outlive its object.
struct FramePixels
{
    int frameNumber = 0; // from 0
    QByteArray pixels;
    const DcmImageInfo *imageInfo = nullptr;
};
