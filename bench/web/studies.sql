-- :studies studies of one CT series and one object each, on the storage
-- device :storage, as the index would hold them (psql variables).
INSERT INTO DICOM_STORAGE_DEVICES (STORAGE_PATH, ENABLED, FREE_SPACE) VALUES (:'storage', 1, 100000);
INSERT INTO DICOM_STUDIES (ID, PID, PATIENT_NAME, PATIENT_SEX, PATIENT_DOB, STUDY_UID, STUDY_ACCESSION_NUMBER,
                           STUDY_DATE, STUDY_TIME, STUDY_DESCRIPTION)
SELECT g, 'PID' || g, 'BENCH^PATIENT' || g, 'O', '19700101', '1.2.826.0.1.3680043.9.7.1.' || g, 'ACC' || g,
       to_char(DATE '2020-01-01' + (g % 1500), 'YYYYMMDD'), '101500', 'Bench study'
FROM generate_series(1, :studies) AS g;
INSERT INTO DICOM_SERIES (ID, STUDY_ID, SERIES_UID, SERIES_DESCRIPTION, SERIES_DATE, SERIES_TIME, SERIES_NUMBER,
                          SERIES_MODALITY)
SELECT g, g, '1.2.826.0.1.3680043.9.7.2.' || g, 'Bench series', '20200101', '101500', 1, 'CT'
FROM generate_series(1, :studies) AS g;
INSERT INTO SERIES_STATUSES (SERIES_ID) SELECT g FROM generate_series(1, :studies) AS g;
INSERT INTO DICOM_OBJECTS (ID, SERIES_ID, SOP_INSTANCE_UID, SOP_CLASS_UID, TRANSFER_SYNTAX_UID, OBJECT_NUMBER,
                           STORAGE_DEVICE_ID, DCM_ROWS, DCM_COLUMNS, BITS_ALLOCATED, NUMBER_OF_FRAMES)
SELECT g, g, '1.2.826.0.1.3680043.9.7.3.' || g, '1.2.840.10008.5.1.4.1.1.2', '1.2.840.10008.1.2.1', '1',
       (SELECT MIN(ID) FROM DICOM_STORAGE_DEVICES), 512, 512, 16, 1
FROM generate_series(1, :studies) AS g;
SELECT setval('DICOM_STUDIES_SEQUENCE', :studies);
SELECT setval('DICOM_SERIES_SEQUENCE', :studies);
SELECT setval('DICOM_OBJECTS_SEQUENCE', :studies);
ANALYZE;
