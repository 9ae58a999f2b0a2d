/*
 * Gives the fixed texts of HTTP messages, study queries and e-mail headers one spelling that
 * senders and readers share. They are plain C strings grouped by namespace, so they must be
 * compared by content: == between two pointers compares addresses. Some texts stand in two
 * namespaces ("application/dicom", "image/jpeg"), and changing one leaves the other as it was.
 * Query keys, JSON members and header names are seen by the other side, so changing a text changes
 * the interface, while renaming a constant does not.
 */
#pragma once

// Texts shared by every HTTP component (administration REST API, DICOMweb,
// worklist resources, inter-server exchange) and the e-mail MIME writer.

// General media types.
namespace ContentTypes {
// A wildcard for Accept headers, matching every media type; it does not describe a body.
constexpr const char *Any = "*/*";
constexpr const char *Dicom = "application/dicom";
constexpr const char *Json = "application/json";
// A whole header value with its parameter: comparing it with Json as full text fails.
constexpr const char *JsonUtf8 = "application/json; charset=UTF-8";
constexpr const char *OctetStream = "application/octet-stream";
constexpr const char *Zip = "application/zip";
constexpr const char *Jpeg = "image/jpeg";
constexpr const char *Png = "image/png";
constexpr const char *TextPlain = "text/plain";
constexpr const char *TextPlainUtf8 = "text/plain; charset=UTF-8";
} // namespace ContentTypes

// Media types of DICOMweb and UPS-RS.
namespace DicomWebContentTypes {
// Only the bare type: a Content-Type header also needs a boundary parameter before the parts can
// be told apart.
constexpr const char *Multipart = "multipart/related";
constexpr const char *OctetStream = "application/octet-stream";
constexpr const char *Dicom = "application/dicom";
constexpr const char *DicomJson = "application/dicom+json";
constexpr const char *DicomXml = "application/dicom+xml";
constexpr const char *Pdf = "application/pdf";
constexpr const char *Jpeg = "image/jpeg";
constexpr const char *Png = "image/png";
constexpr const char *Gif = "image/gif";
constexpr const char *Rle = "image/dicom-rle";
constexpr const char *JpegLs = "image/jls";
constexpr const char *Jpeg2000 = "image/jp2";
// The extended JPEG 2000 file format of Part 2, a media type apart from image/jp2.
constexpr const char *Jpeg2000Part2 = "image/jpx";
constexpr const char *Mpeg2 = "video/mpeg2";
constexpr const char *Mp4 = "video/mp4";
} // namespace DicomWebContentTypes

// Header names, lower case (headers are compared in lower case). The last
// group are e-mail headers.
namespace HeaderNames {
// This lower-case form is the key addHeader stores and headerValue looks up, so setHeader called
// with one of these constants stays within reach of the lookups.
constexpr const char *Accept = "accept";
constexpr const char *AcceptCharset = "accept-charset";
constexpr const char *ContentDisposition = "content-disposition";
constexpr const char *ContentEncoding = "content-encoding";
constexpr const char *ContentLength = "content-length";
constexpr const char *ContentRange = "content-range";
constexpr const char *ContentType = "content-type";
constexpr const char *Cookie = "cookie";
constexpr const char *FileId = "file-id";
constexpr const char *Location = "location";
constexpr const char *Range = "range";
constexpr const char *ContentId = "content-id";
constexpr const char *ContentTransferEncoding = "content-transfer-encoding";
constexpr const char *From = "from";
// addHeader would split a list of addresses at its commas into several entries; setHeader keeps it
// as one value.
constexpr const char *To = "to";
constexpr const char *Cc = "cc";
// A subject may hold commas too, and stays whole only through setHeader.
constexpr const char *Subject = "subject";
} // namespace HeaderNames

// Query parameters of the study list.
namespace StudyQueryKeys {
// These texts differ from the JSON members of the same constant name: PatientId is "patient-id"
// here and "id" in StudyJsonKeys.
constexpr const char *StudyUid = "study-uid";
constexpr const char *SortByAsc = "sort-by-asc";
constexpr const char *SortByDesc = "sort-by-desc";
constexpr const char *PatientName = "patient-name";
constexpr const char *PatientId = "patient-id";
constexpr const char *PatientSex = "patient-sex";
constexpr const char *PatientBirthDate = "patient-dob";
constexpr const char *StudyDate = "study-date";
// The two ends of a date range, each a parameter of its own beside "study-date".
constexpr const char *StudyDateFrom = "study-date-after";
constexpr const char *StudyDateTo = "study-date-before";
constexpr const char *AccessionNumber = "accession-number";
constexpr const char *Modality = "modality";
} // namespace StudyQueryKeys

// Members of one study in the study list.
namespace StudyJsonKeys {
constexpr const char *Uid = "uid";
constexpr const char *PatientName = "name";
constexpr const char *PatientId = "id";
constexpr const char *PatientSex = "sex";
constexpr const char *PatientBirthDate = "dob";
constexpr const char *AccessionNumber = "accessionNumber";
constexpr const char *StudyDate = "date";
constexpr const char *StudyTime = "time";
constexpr const char *Description = "description";
constexpr const char *Modality = "modality";
constexpr const char *SeriesCount = "seriesCount";
constexpr const char *ObjectsCount = "objectsCount";
} // namespace StudyJsonKeys
